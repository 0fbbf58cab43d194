# What the test machine checks, sourced by its /init and by the script
# run after every replayed write. Needs $fs and $earlier, which the
# sourcing script sets.
# shellcheck disable=SC2154

say() { echo "QJ $*"; }
# Straight to the host, which takes a machine that says nothing for long to
# hang, and names the last step it heard of when it does.
heard() { echo "QJ alive $*" >/dev/console; }

# The replacement on exFAT: from the first state with the complete new
# archive under the run's own name until the run is done. There the rename
# rewrites the run's entry in place, and where the entry spans two sectors
# a power cut between their writes leaves neither name, only a torn entry
# (README says so); the replay's checks of one run share this machine's
# /tmp, which remembers the start.
replacing_on_exfat() {
  [ "$fs" = exfat ] && [ "$done" = 0 ] && [ -e /tmp/complete-part-seen ]
}

# Checks the file system mounted at $1 against what a run may leave;
# $2 is 1 once the run said it was done. Says VIOLATION for each fault.
check_files() {
  dir=$1 done=$2
  for chunk in /src/*.cnk; do
    cmp -s "$chunk" "$dir/${chunk##*/}" || say "VIOLATION chunk ${chunk##*/} damaged"
  done
  for file in "$dir"/Quorvane.rar.*.part; do
    cmp -s /src/expected.rar "$file" && : >/tmp/complete-part-seen
  done
  state=absent
  if [ -e "$dir/Quorvane.rar" ]; then
    if cmp -s /src/expected.rar "$dir/Quorvane.rar"; then state=new
    elif cmp -s /src/earlier.rar "$dir/Quorvane.rar"; then state=earlier
    else state="damaged ($(stat -c %s "$dir/Quorvane.rar") bytes)"; fi
  fi
  case "$earlier,$done,$state" in
    *,1,new | *,0,new | 1,0,earlier | 0,0,absent) ;;
    *,0,absent) replacing_on_exfat || say "VIOLATION Quorvane.rar is $state" ;;
    *) say "VIOLATION Quorvane.rar is $state" ;;
  esac
  for file in "$dir"/*; do
    case ${file##*/} in
      *.cnk | Quorvane.rar | lost+found | committed) ;;
      Quorvane.rar.*.part)
        # The one window a run's file may outlive it: named, complete and
        # synced, not yet renamed over the earlier archive. On FAT and
        # exFAT it is named from its start, until the run is done.
        case $fs,$done in vfat,0 | exfat,0) continue ;; esac
        if [ "$state" != earlier ] || ! cmp -s /src/expected.rar "$file"; then
          say "VIOLATION ${file##*/} left (archive $state)"
        fi ;;
      # The torn entry, listed under the start of the run's own name.
      Quorvane.rar*) replacing_on_exfat || say "VIOLATION ${file##*/} left" ;;
      *) say "VIOLATION ${file##*/} left" ;;
    esac
  done
  say "STATE $state"
}

# Checks the file system on device $1 (recovered by mounting it).
check_device() {
  device=$1 done=$2
  heard "mount $fs"
  mount -t "$fs" "$device" /snap || { say "VIOLATION $fs does not mount"; return; }
  check_files /snap "$done"
  umount /snap
  heard "check $fs"
  case $fs in
    ext4) e2fsck -fn "$device" ;;
    xfs) xfs_repair -n "$device" ;;
    btrfs) btrfs check --readonly "$device" ;;
    # Its status says nothing of what it found.
    f2fs) fsck.f2fs --dry-run -f "$device" && ! grep -q Fail /tmp/fsck ;;
    vfat) fsck.fat -n "$device" ;;
    exfat) fsck.exfat -n "$device" || exfat_faults_allowed ;;
  esac >/tmp/fsck 2>&1 || { say "VIOLATION $fs check failed"; sed 's/^/QJ fsck: /' /tmp/fsck | head -20; }
}

# Whether each fault fsck.exfat found in /tmp/fsck is one README allows:
# until the run is done, the run's own file, whose entry and clusters are
# written apart, and a torn entry, which can only be the run's (named or
# being renamed); the suite's own file "committed", written the same way
# after the run.
exfat_faults_allowed() {
  grep '^ERROR' /tmp/fsck | while read -r line; do
    case $done,$line in
      0,"ERROR: /Quorvane.rar."*".part: "*) ;;
      0,"ERROR: /: the checksum of a file is wrong"* | 0,"ERROR: /: unknown entry type"*) ;;
      *,"ERROR: /committed: "*) ;;
      *) echo "$line" ;;
    esac
  done | grep -q . && return 1
  return 0
}
