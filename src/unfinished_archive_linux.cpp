// The unfinished archive on Linux, and the handler that removes it when a
// signal ends the run. Its states (archive_state) and the calls that move
// between them:
//
//   no_file --create_unfinished_archive--> unnamed    (O_TMPFILE)
//   no_file --create_unfinished_archive--> own_name   (no unnamed files here)
//   unnamed --put_archive_in_place-------> in_place   (first archive: linked to its name)
//   unnamed --put_archive_in_place-------> own_name   (earlier archive: linked to a fresh name,
//   own_name --put_archive_in_place------> in_place    then renamed over it)
//   own_name --discard / the handler-----> no_file    (the name removed)
//
// Why each step is there:
// - Unnamed, the file is freed by the kernel however the run ends. Where the
//   file system cannot make one (FAT, FUSE, network file systems, old
//   kernels) or /proc does not show it, the run takes a fresh name of its
//   own, never in a folder that keeps every name (append-only, immutable).
// - The file is synced before it takes archive_name, so a crash never
//   leaves that name on missing bytes; the folder is synced once the name is
//   in place, so that "All done OK" means on the disk. A second descriptor
//   of the file is held until then: the run may write in a folder it cannot
//   read (mode 0300), and there both syncs go through the file system's
//   (folder_linux.h).
// - A first archive is linked straight to archive_name, so no name of the
//   run's own can be left; an earlier archive is replaced by a fresh name
//   renamed over it, one atomic step.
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
//   spans two sectors can be torn between them: README names that instant.
// - Once in place nothing removes it (a failing close, a signal): its bytes
//   were on the disk first, and another run may since have put its own,
//   equally complete archive under the name.
// - The file's identity (device, inode) is taken from its descriptor as soon
//   as it is made; where it cannot be, the run stops. A name of the run's
//   own is renamed or removed only while lstat shows it leads to that file,
//   right after the check: another program's file under it (a sync tool
//   that brings in another machine's file of that name, a script that puts
//   a folder back as it was) is left alone. The instant between the check
//   and the rename or removal is not covered; README says so.
//   A check that cannot be made (a share that stopped answering) proves
//   nothing: the name stays the run's, is tried again and named if it stays.
// - Every change of state happens with the handled signals held off, so the
//   handler sees each state whole; only own_name leaves it something to
//   remove (handled_signals_linux.cpp tells which signals, and why a fault
//   of the run's own leaves everything untouched).
#include "unfinished_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunk_list.h"
#include "folder_linux.h"
#include "handled_signals_linux.h"
#include "system_error_linux.h"
#include "unfinished_archive_linux.h"

namespace {

// There is one unfinished archive per run; the signal handler needs to find it.
unfinished_archive the_archive;

// --- The name of the run's own -----------------------------------------------

// What the run's own name leads to now.
enum class name_holds { own_file, other_or_none, unknown };

struct name_check {
    name_holds holds = name_holds::unknown;
    // With unknown: why the name could not be looked at.
    system_error_code error = no_system_error;
};

// Async-signal-safe, as is all up to the handler.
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

// Not done while the run's file is still under its name, or unchecked.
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

// One short write, made with the handled signals blocked, is neither split
// nor interrupted; if it fails there is nowhere else to say so.
void write_left_behind_line(const unfinished_archive& archive, system_error_code why)
{
    const char* line = archive.left_behind_line;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
    write_reason_line(STDERR_FILENO, why);
}

// --- The handler -------------------------------------------------------------

// Runs inside a signal handler: only async-signal-safe calls. A second try
// is all it can afford (each waits for a hard-mounted NFS server that has
// stopped answering); then the user is told.
extern "C" void end_interrupted_run(int signal_number, siginfo_t* info, void*)
{
    if (!is_own_fault(signal_number, *info)) {
        step_result removed = remove_own_name(the_archive);
        if (!removed.done)
            removed = remove_own_name(the_archive);
        if (!removed.done)
            write_left_behind_line(the_archive, removed.error);
    }
    end_by_signal(signal_number);
}

// --- Giving the file a name --------------------------------------------------

step_result take_identity(unfinished_archive& archive)
{
    struct stat status {};
    if (fstat(archive.descriptor, &status) != 0)
        return step_failed(last_system_error());
    archive.device = status.st_dev;
    archive.inode = status.st_ino;
    archive.identity_known = true;
    return step_done();
}

// Has `make_name` give the archive's file the name `name` and, when it
// does, moves the archive to `named_state`: in_place for `archive_name`,
// own_name for a name the run must remove if it ends unfinished.
template <typename name_maker>
step_result take_name(unfinished_archive& archive, const char* name, archive_state named_state,
                      name_maker make_name)
{
    return with_signals_held_off([&] {
        const step_result made = make_name(name);
        if (!made.done)
            return made;
        // (void): both are sized for the longest name the run makes.
        (void)std::snprintf(archive.name, sizeof archive.name, "%s", name);
        (void)std::snprintf(archive.left_behind_line, sizeof archive.left_behind_line,
                            left_behind_format, name);
        archive.state = named_state;
        return made;
    });
}

// As take_name, under a fresh name of the run's own beside the archive,
// "Quorvane.rar.<process id>-<random>.part", tried again while the names
// picked are found taken: by a file that a run ended by force left behind,
// or by chance, by a run with the same process id in another pid
// namespace. A folder that calls every name taken ends the run with the
// archive error rather than keep it trying.
template <typename name_maker>
step_result take_fresh_name(unfinished_archive& archive, name_maker make_name)
{
    constexpr int attempts = 100;
    const unsigned long process_id = static_cast<unsigned long>(getpid());
    for (int attempt = 1;; ++attempt) {
        char name[unfinished_archive_name_size];
        // (void): sized for the longest process id and tag.
        (void)std::snprintf(name, sizeof name, "%s.%lu-%lu.part", archive_name, process_id,
                            random_name_tag());
        const step_result made = take_name(archive, name, own_name, make_name);
        if (!name_taken(made) || attempt == attempts)
            return made;
    }
}

// --- no_file -> unnamed, or no_file -> own_name --------------------------------

step_result create_named_file(unfinished_archive& archive)
{
    const step_result folder = folder_lets_names_go();
    if (!folder.done)
        return folder;
    // O_EXCL: fails on any existing name, a symbolic link included, which
    // is then neither followed nor touched.
    const auto create = [&archive](const char* name) {
        archive.descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        return archive.descriptor != -1 ? step_done() : step_failed(last_system_error());
    };
    const step_result named = take_fresh_name(archive, create);
    if (!named.done)
        return named;
    return take_identity(archive);
}

step_result create_file(unfinished_archive& archive)
{
    const int descriptor = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor == -1) {
        const system_error_code error = last_system_error();
        if (!unnamed_files_unsupported(static_cast<int>(error)))
            return step_failed(error);
        return create_named_file(archive);
    }
    if (!can_be_named_later(descriptor)) {
        // (void): an unnamed file goes with its last descriptor, whatever
        // the close reports.
        (void)close(descriptor);
        return create_named_file(archive);
    }
    archive.descriptor = descriptor;
    archive.state = unnamed;
    return take_identity(archive);
}

// --- unnamed -> in_place, or unnamed -> own_name -------------------------------

step_result name_unnamed_file(unfinished_archive& archive)
{
    const int descriptor = archive.descriptor;
    const auto link_to = [descriptor](const char* name) {
        return link_unnamed_file(descriptor, name);
    };
    const step_result first = take_name(archive, archive_name, in_place, link_to);
    if (!name_taken(first))
        return first;
    const step_result folder = folder_lets_names_go();
    if (!folder.done)
        return folder;
    return take_fresh_name(archive, link_to);
}

// --- own_name -> in_place ------------------------------------------------------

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
    return renamed;
}

step_result close_descriptor(unfinished_archive& archive)
{
    const bool closed = close(archive.descriptor) == 0;
    const system_error_code error = closed ? no_system_error : last_system_error();
    archive.descriptor = -1;
    return closed ? step_done() : step_failed(error);
}

// What put_archive_in_place does between the archive's sync and the
// folder's.
step_result give_archive_its_name(unfinished_archive& archive, int on_volume)
{
    if (archive.state == unnamed) {
        const step_result named = name_unnamed_file(archive);
        if (!named.done)
            return named;
    }
    if (archive.state == own_name) {
        // Closed first: the name is to be the archive's, and a close that
        // fails is a write that failed.
        const step_result closed = close_descriptor(archive);
        if (!closed.done)
            return closed;
        const step_result renamed =
            folder_is_on_fat()
                ? rename_over_archive_on_fat(archive, on_volume)
                : with_signals_held_off([&archive] { return rename_over_archive(archive); });
        if (!renamed.done)
            return renamed;
    }

    // In place: the close only lets go of a first archive's descriptor.
    if (archive.descriptor != -1)
        (void)close_descriptor(archive);
    return step_done();
}

} // namespace

step_result remove_unfinished_archive_on_interruption()
{
    return catch_handled_signals(end_interrupted_run);
}

step_result create_unfinished_archive(unfinished_archive*& archive)
{
    const step_result created = create_file(the_archive);
    if (created.done)
        archive = &the_archive;
    return created;
}

step_result put_archive_in_place(unfinished_archive& archive)
{
    if (fsync(archive.descriptor) != 0)
        return step_failed(last_system_error());
    // Held until the name is durable (see the head). A file system that
    // reports a failed write at a close does so at each descriptor's.
    const int on_volume = fcntl(archive.descriptor, F_DUPFD_CLOEXEC, 0);
    if (on_volume == -1)
        return step_failed(last_system_error());
    const step_result named = give_archive_its_name(archive, on_volume);
    if (named.done)
        sync_current_folder(on_volume);
    // (void): a second descriptor of a file already synced.
    (void)close(on_volume);
    return named;
}

// A failed creation leaves no file here but, rarely, a name of the run's
// own: the archive is the run's one unfinished archive either way.
step_result discard_unfinished_archive()
{
    // (void): an unnamed file goes with its descriptor whatever the close
    // reports, and a name of the run's own is removed below either way.
    if (the_archive.descriptor != -1)
        (void)close_descriptor(the_archive);
    return with_signals_held_off([] { return remove_own_name(the_archive); });
}

void report_unfinished_archive_left(system_error_code why)
{
    std::cerr.flush();
    write_left_behind_line(the_archive, why);
}
