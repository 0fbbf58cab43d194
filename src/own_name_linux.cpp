// The run's own name on Linux, and how it takes the earlier archive's place.
//
// - A name of the run's own is renamed or removed only while lstat shows it
//   leads to the run's file (its device and inode, taken when it was made),
//   right after that look: another program's file under it (a sync tool
//   that brings in another machine's file of that name, a script that puts
//   a folder back as it was) is left alone. The instant between the look
//   and the rename or removal is not covered; SAFETY.md says so. A look that
//   cannot be made (a share that stopped answering) proves nothing: the
//   name stays the run's, is tried again and named if it stays.
// - The rename over the earlier archive is one atomic step, after which the
//   folder is synced, so that "All done OK" means the name is on the disk.
// - On FAT and exFAT a file's size and first cluster live in its folder
//   entry, and a rename over an earlier archive reaches the disk as
//   separate writes: the new entry, the run's name removed, the earlier
//   archive's clusters freed. A folder's sync on Linux's FAT writes the
//   last two but leaves the new entry with the renamed file, so after "All
//   done OK" a power cut could find Quorvane.rar's entry on freed
//   clusters. There the earlier archive is held open, read only, across
//   the rename, which keeps its clusters taken; the folder is synced (the
//   run's name gone, the earlier archive whole), then the volume (the new
//   entry); only then is the earlier archive let go and the folder synced
//   again (its clusters freed). Without an earlier archive the volume is
//   synced at once: the folder's sync would first write the new name with
//   no clusters. exFAT rewrites a renamed entry in place, and one that
//   spans two sectors can be torn between them: SAFETY.md names that instant.
#include "own_name_linux.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunk_list.h"
#include "folder_linux.h"
#include "handled_signals_linux.h"
#include "system_error_linux.h"

name_check check_own_name(const unfinished_archive& archive)
{
    struct stat status {};
    if (lstat(archive.name, &status) != 0) {
        const system_error_code error = last_system_error();
        if (error == ENOENT)
            return {name_holds::other_or_none};
        return {name_holds::unknown, error};
    }
    const bool own = !archive.identity_known ||
                     (status.st_dev == archive.device && status.st_ino == archive.inode);
    return {own ? name_holds::own_file : name_holds::other_or_none};
}

step_result remove_own_name(unfinished_archive& archive)
{
    if (archive.state != own_name)
        return step_done();
    const name_check check = check_own_name(archive);
    if (check.holds == name_holds::unknown)
        return step_failed(check.error);
    if (check.holds == name_holds::own_file && unlink(archive.name) != 0 && errno != ENOENT)
        return step_failed(last_system_error());
    archive.state = no_file;
    return step_done();
}

namespace {

step_result rename_over_archive(unfinished_archive& archive)
{
    // Another program's file under the name is left where it is, and the
    // run stops with the archive error alone; a name that cannot be looked
    // at stops it with the system's reason.
    const name_check check = check_own_name(archive);
    if (check.holds != name_holds::own_file)
        return step_failed(check.error);
    if (rename(archive.name, archive_name) != 0)
        return step_failed(last_system_error());
    archive.state = in_place;
    return step_done();
}

// As rename_over_archive, in the order FAT and exFAT need (see the head).
step_result rename_over_archive_on_fat(unfinished_archive& archive, int on_volume)
{
    // Only held, so opened read only, never waiting on what is there or
    // following it. None there: a first archive. One that cannot be read
    // (mount options that deny it) goes without the hold: the volume's
    // sync still writes all before "All done OK", but a power cut during
    // it may find the entry on freed clusters.
    const int earlier =
        open(archive_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    const step_result renamed =
        with_signals_held_off([&archive] { return rename_over_archive(archive); });
    if (renamed.done) {
        if (earlier != -1)
            sync_current_folder(on_volume);
        sync_volume(on_volume);
    }
    // (void): it was only read; the close lets its clusters go.
    if (earlier != -1)
        (void)close(earlier);
    // Last, the folder's sync: it writes those clusters free. (The volume's
    // sync has already had the disk write out its cache.)
    if (renamed.done)
        sync_current_folder(on_volume);
    return renamed;
}

} // namespace

step_result replace_earlier_archive(unfinished_archive& archive, int on_volume)
{
    if (folder_is_on_fat())
        return rename_over_archive_on_fat(archive, on_volume);
    const step_result renamed =
        with_signals_held_off([&archive] { return rename_over_archive(archive); });
    if (renamed.done)
        sync_current_folder(on_volume);
    return renamed;
}
