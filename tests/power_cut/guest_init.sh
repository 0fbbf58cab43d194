#!/bin/busybox sh
# The test machine's /init. What to do comes on the kernel's command line
# as qj=<job>,<file system>,<program>,<moment>,<earlier archive 0|1>; every
# line for the host starts with "QJ ". Disks: vda the file system under
# test, vdb the chunks and the archives to compare with, vdc the write log,
# vdd scratch space for snapshots.
/bin/busybox --install -s /bin
export PATH=/bin
# No udev in here: dmsetup makes the device nodes itself.
export DM_DISABLE_UDEV=1
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

. /checks.sh
finish() { sync; poweroff -f; }

IFS=, read -r job fs program moment earlier <<EOJ
$(sed -n 's/.*qj=\([^ ]*\).*/\1/p' /proc/cmdline)
EOJ
# The modules every boot needs, and those of the file system under test.
while read -r group module; do
  case $group in base | "$fs") insmod "/modules/$module" ;; esac
done </modules/order
# The disks appear a moment after their driver is loaded.
for _ in $(seq 100); do [ -b /dev/vdb ] && break; sleep 0.1; done
# Requests go straight to the disks, with no writeback throttling and no
# scheduler: a replay's mount has sat for good in the throttle's wait with
# no write in flight on the disk below (the stall report's stack). Neither
# changes what reaches the disk, nor in what order around a flush.
for queue in /sys/block/vd*/queue; do
  echo 0 >"$queue/wbt_lat_usec" && echo none >"$queue/scheduler" || { say "ERROR queue $queue"; finish; }
done
mkdir -p /src /t /snap

# Where a check has not been heard of for two minutes, the stuck tasks'
# stacks and each disk's requests in flight go to the host once, which
# gives them with the case's HUNG. Such reports found the machine's own
# I/O stuck, never the program or a check tool.
report_stall() {
  while sleep 10; do
    [ -e /tmp/heard ] && [ ! -e /tmp/reported ] || continue
    [ $(($(date +%s) - $(stat -c %Y /tmp/heard))) -gt 120 ] || continue
    touch /tmp/reported
    {
      for disk in /sys/block/*; do echo "${disk##*/} in flight: $(cat "$disk/inflight")"; done
      for task in /proc/[0-9]*; do
        case $(cat "$task/stat") in *") D "*) cut -d' ' -f1-3 "$task/stat" && cat "$task/stack" ;; esac
      done
    } 2>/dev/null | sed 's/^/QJ stall: /' >/dev/console
  done
}
report_stall &
mount -o ro /dev/vdb /src || { say "ERROR no source disk"; finish; }
case $fs in
  ext4) options=noauto_da_alloc ;;
  *) options=defaults ;;
esac
case $program in
  unsafe) run="/bin/guest_tool unsafe-join" ;;
  removing) run="/bin/guest_tool removing-join" ;;
  *) run=/bin/quorvane-join ;;
esac

# Mounts the file system on $1 at /t, fills it with the chunks (and the
# earlier archive) and enters it; all of it is on the disk, and in the
# write log before its first mark, before the run starts. A sync alone
# sends no flush to the disk on FAT, and the log takes in a write only
# with the next flush.
prepare() {
  mount -t "$fs" -o "$options" "$1" /t && cp /src/*.cnk /t/ &&
    { [ "$earlier" = 0 ] || cp /src/earlier.rar /t/Quorvane.rar; } &&
    sync && guest_tool flush "$1" || return 1
  cd /t || return 1
}

# Starts the run under test, as "$@", in the background: its output goes to
# /tmp/out, and its wait for Enter lasts until end_run (or the power goes).
# Both processes start in /, so that neither holds /t.
start_run() {
  mkfifo /tmp/enter
  (cd / && exec sleep 100000 >/tmp/enter) &
  enter_holder=$!
  "$@" </tmp/enter >/tmp/out 2>&1 &
  run_pid=$!
}

# Gives the run its Enter and waits for its end; fails unless it ended with
# status 0.
end_run() {
  echo >/tmp/enter && kill "$enter_holder" && wait "$run_pid"
}

# Waits until the file $1 holds the text $2.
wait_for() {
  until grep -q "$2" "$1" 2>/dev/null; do sleep 0.05; done
}

case $job in
cut)
  prepare /dev/vda || { say "ERROR prepare"; finish; }
  case $moment in
    copying)
      # The last chunk comes through a pipe fed half-way: the run is held
      # in the middle of copying it.
      rm pear.cnk && mkfifo pear.cnk
      start_run $run
      exec 3<>pear.cnk
      head -c 600000 /src/pear.cnk >&3
      wait_for /tmp/out pear.cnk ;;
    synced | named)
      # Held by a stop signal at the call that names the synced file, or
      # at the rename of that name over the earlier archive.
      call=linkat; [ "$moment" = named ] && call=rename
      start_run strace -o /tmp/trace -e trace=$call -e inject=$call:signal=SIGSTOP:when=1 $run
      wait_for /tmp/trace SIGSTOP ;;
    done | committed)
      start_run $run
      wait_for /tmp/out "All done OK"
      # The journal committed since: the archive's name is on the disk,
      # whether or not its bytes are.
      [ "$moment" = committed ] && guest_tool commit /t/committed ;;
  esac
  say CUT
  sleep 100000 ;;
check)
  done=0; case $moment in done | committed) done=1 ;; esac
  check_device /dev/vda "$done"
  say CHECKED
  finish ;;
record)
  # Every write from here on goes to the log on vdc as well.
  sectors=$(blockdev --getsz /dev/vda)
  dmsetup create logged --table "0 $sectors log-writes /dev/vda /dev/vdc" || { say "ERROR log"; finish; }
  prepare /dev/mapper/logged || { say "ERROR prepare"; finish; }
  dmsetup message logged 0 mark run || { say "ERROR mark run"; finish; }
  start_run $run
  wait_for /tmp/out "All done OK"
  # From here on every state must hold the new archive.
  dmsetup message logged 0 mark "done" || { say "ERROR mark done"; finish; }
  guest_tool commit /t/committed || { say "ERROR commit"; finish; }
  # Every step of the closing checked: a log target that is not removed may
  # not have written its last entries when the power goes. Its removal
  # writes the log's last mark, dm-log-writes-end, after everything else: a
  # log without it was cut short, and the replay refuses it.
  end_run || { say "ERROR the run did not end with status 0"; finish; }
  cd / || { say "ERROR cd /"; finish; }
  umount /t || { say "ERROR umount /t"; finish; }
  dmsetup remove logged || { say "ERROR dmsetup remove logged"; finish; }
  say RECORDED
  finish ;;
replay)
  # Every write of the run replayed one at a time onto vda; each state is
  # checked through a snapshot, so that mounting it changes nothing. The
  # check is told the last mark passed: after "done" the run had said so.
  sectors=$(blockdev --getsz /dev/vda)
  cat >/tmp/check <<EOC
fs=$fs earlier=$earlier
. /checks.sh
dmsetup create snap --table "0 $sectors snapshot /dev/vda /dev/vdd N 8" || exit 1
said_done=1; [ "\$2" = run ] && said_done=0
# Straight to the host, write by write: a machine that hangs on a later
# state has told the faults of the earlier ones.
check_device /dev/mapper/snap \$said_done | sed "s/^QJ /QJ write \$1: /" >/dev/console
dmsetup remove snap
heard "write \$1 checked"
EOC
  guest_tool replay /dev/vdc /dev/vda run dm-log-writes-end /tmp/check >/tmp/replay 2>&1
  replayed=$?
  sed '/^QJ /!s/^/QJ /' /tmp/replay
  # A record cut short says nothing of the program either way.
  [ "$replayed" = 4 ] && { say INCOMPLETE; finish; }
  [ "$replayed" = 0 ] || { say "ERROR replay failed ($replayed)"; finish; }
  # The end of the log: the run said it was done.
  check_device /dev/vda 1
  say CHECKED
  finish ;;
esac
say "ERROR unknown job $job"
finish
