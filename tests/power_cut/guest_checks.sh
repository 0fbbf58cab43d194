# What the test machine checks, sourced by its /init and by the script
# run after every replayed write. Needs $fs and $earlier, which the
# sourcing script sets.
# shellcheck disable=SC2154

say() { echo "QJ $*"; }

# Checks the file system mounted at $1 against what a run may leave;
# $2 is 1 once the run said it was done. Says VIOLATION for each fault.
check_files() {
  dir=$1 done=$2
  for chunk in /src/*.cnk; do
    cmp -s "$chunk" "$dir/${chunk##*/}" || say "VIOLATION chunk ${chunk##*/} damaged"
  done
  state=absent
  if [ -e "$dir/Quorvane.rar" ]; then
    if cmp -s /src/expected.rar "$dir/Quorvane.rar"; then state=new
    elif cmp -s /src/earlier.rar "$dir/Quorvane.rar"; then state=earlier
    else state="damaged ($(stat -c %s "$dir/Quorvane.rar") bytes)"; fi
  fi
  case "$earlier,$done,$state" in
    *,1,new | *,0,new | 1,0,earlier | 0,0,absent) ;;
    *) say "VIOLATION Quorvane.rar is $state" ;;
  esac
  for file in "$dir"/*; do
    case ${file##*/} in
      *.cnk | Quorvane.rar | lost+found | committed) ;;
      Quorvane.rar.*.part)
        # The one window a run's file may outlive it: named, complete and
        # synced, not yet renamed over the earlier archive.
        if [ "$state" != earlier ] || ! cmp -s /src/expected.rar "$file"; then
          say "VIOLATION ${file##*/} left (archive $state)"
        fi ;;
      *) say "VIOLATION ${file##*/} left" ;;
    esac
  done
  say "STATE $state"
}

# Checks the file system on device $1 (recovered by mounting it).
check_device() {
  device=$1 done=$2
  mount -t "$fs" "$device" /snap || { say "VIOLATION $fs does not mount"; return; }
  check_files /snap "$done"
  umount /snap
  case $fs in
    ext4) e2fsck -fn "$device" >/tmp/fsck 2>&1 ;;
    xfs) xfs_repair -n "$device" >/tmp/fsck 2>&1 ;;
  esac || { say "VIOLATION $fs check failed"; sed 's/^/QJ fsck: /' /tmp/fsck | head -20; }
}

