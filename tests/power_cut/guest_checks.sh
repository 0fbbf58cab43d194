# What the test machine checks, sourced by its /init and by the script
# run after every replayed write. Needs $fs and $earlier, which the
# sourcing script sets.
# shellcheck disable=SC2154

say() { echo "QJ $*"; }
# Straight to the host, which takes a machine that says nothing for long to
# hang, and names the last step it heard of when it does; /tmp/heard tells
# the machine's stall report (guest_init.sh) when that was.
heard() { echo "QJ alive $*" >/dev/console; touch /tmp/heard; rm -f /tmp/reported; }

# Whether /allowed.tsv (the table of what SAFETY.md allows, allowed.tsv in the
# suite) has a rule of kind $1 for this $fs and $done whose fields after
# WHEN are "$2" "$3" (a message, matched as the rule's pattern) ["$4"].
allowed() {
  kind=$1 one=$2 two=$3 three=${4:-}
  when=run; [ "$done" = 1 ] && when="done"
  tab=$(printf '\t')
  while IFS=$tab read -r k f w a b c; do
    [ "$k" = "$kind" ] || continue
    case $f in '*' | "$fs") ;; *) continue ;; esac
    case $w in '*' | "$when") ;; *) continue ;; esac
    case $a in '*' | "$one") ;; *) continue ;; esac
    case $kind in
      archive) [ "$b" = "$two" ] && { [ -z "$c" ] || [ "$c" = "$three" ]; } && return 0 ;;
      left) return 0 ;;
      check) printf '%s\n' "$two" | grep -qxE "$b" && return 0 ;;
    esac
  done </allowed.tsv
  return 1
}

# The run's own name, as the table's "own".
is_own_name() {
  case ${1##*/} in Quorvane.rar.*.part) return 0 ;; esac
  return 1
}

# Checks the file system mounted at $1 against what a run may leave;
# $2 is 1 once the run said it was done, $3 is "torn" where its check found
# the folder's own record torn. Says VIOLATION for each fault.
check_files() {
  dir=$1 done=$2 torn=$3
  for chunk in /src/*.cnk; do
    cmp -s "$chunk" "$dir/${chunk##*/}" || say "VIOLATION chunk ${chunk##*/} damaged"
  done
  state=absent
  if [ -e "$dir/Quorvane.rar" ]; then
    if cmp -s /src/expected.rar "$dir/Quorvane.rar"; then state=new
    elif cmp -s /src/earlier.rar "$dir/Quorvane.rar"; then state=earlier
    else state="damaged ($(stat -c %s "$dir/Quorvane.rar") bytes)"; fi
  fi
  allowed archive "$earlier" "$state" "$torn" || say "VIOLATION Quorvane.rar is $state"
  for file in "$dir"/*; do
    name=${file##*/}
    case $name in *.cnk | Quorvane.rar | lost+found | committed) continue ;; esac
    if is_own_name "$name"; then
      allowed left own && continue
      [ "$state" = earlier ] && cmp -s /src/expected.rar "$file" && allowed left own-complete &&
        continue
      say "VIOLATION $name left (archive $state)"
    else
      case $name in
        Quorvane.rar*) [ "$torn" = torn ] && allowed left torn-name && continue ;;
      esac
      say "VIOLATION $name left"
    fi
  done
  say "STATE $state"
}

# The faults in /tmp/fsck that the table does not allow; says "torn" first
# where one it allows is the folder's own record. Each fault is a line
# "ERROR: PATH: MESSAGE" (fsck.exfat) or the check's whole output.
check_faults() {
  torn=
  faults=$(grep '^ERROR: ' /tmp/fsck | while read -r _ rest; do
    path=${rest%%: *} message=${rest#*: }
    where=$path; is_own_name "$path" && where=own
    if allowed check "$where" "$message"; then
      [ "$where" = / ] && echo torn
    else
      echo "$path: $message"
    fi
  done)
  printf '%s\n' "$faults" | grep -qx torn && echo torn
  printf '%s\n' "$faults" | grep -vx torn | grep . | sed 's/^/QJ fsck: /'
}

# The file system's own check of device $1 (it changes nothing). Sets
# torn=torn where an allowed fault is the folder's own record. A check that
# has not finished after five minutes (seconds, as a rule) is ended, and
# the state is UNCHECKED: the host counts that neither as a fault found nor
# as a state that passed. A check that never ends on a damaged state would
# otherwise hang the machine. (The stalls first put down to xfs_repair and
# fsck.f2fs were the machine's own block layer: see power_cut.py's head.)
check_file_system() {
  heard "check $fs"
  case $fs in
    ext4) set -- e2fsck -fn "$1" ;;
    # Without prefetching: with it, xfs_repair can sit idle for good on a
    # damaged state (its manual page says so).
    xfs) set -- xfs_repair -n -P "$1" ;;
    btrfs) set -- btrfs check --readonly "$1" ;;
    f2fs) set -- fsck.f2fs --dry-run -f "$1" ;;
    exfat) set -- fsck.exfat -n "$1" ;;
  esac
  timeout 300 "$@" >/tmp/fsck 2>&1
  checked=$?
  # fsck.f2fs's status says nothing of what it found.
  [ "$checked" = 0 ] && [ "$fs" = f2fs ] && grep -q Fail /tmp/fsck && checked=1
  heard "checked $fs"
  [ "$checked" = 0 ] && return
  # busybox's timeout ends the check with SIGTERM.
  [ "$checked" = 143 ] && { say "UNCHECKED the $fs check did not finish in 300 s"; return; }
  if [ "$fs" != exfat ]; then
    say "VIOLATION $fs check failed"; sed 's/^/QJ fsck: /' /tmp/fsck | head -20
    return
  fi
  check_faults >/tmp/faults
  grep -qx torn /tmp/faults && torn=torn
  # A failed check that names no fault is a fault too.
  if grep -q '^QJ fsck: ' /tmp/faults || ! grep -q '^ERROR: ' /tmp/fsck; then
    say "VIOLATION $fs check failed"
    { grep '^QJ fsck: ' /tmp/faults || sed 's/^/QJ fsck: /' /tmp/fsck; } | head -20
  fi
}

# Checks the file system on device $1, recovered by mounting it. exFAT
# keeps no journal: its check reads the very state the power left, and
# tells whether the folder's record is torn before the files are judged.
# The others are checked once the mount has recovered them.
check_device() {
  device=$1 done=$2 torn=
  [ "$fs" = exfat ] && check_file_system "$device"
  heard "mount $fs"
  mount -t "$fs" "$device" /snap || { say "VIOLATION $fs does not mount"; return; }
  check_files /snap "$done" "$torn"
  umount /snap
  [ "$fs" = exfat ] || check_file_system "$device"
}
