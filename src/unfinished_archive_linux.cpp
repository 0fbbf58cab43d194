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
//   renamed over it, one atomic step, in the order FAT and exFAT need where
//   the folder is on them (own_name_linux.cpp says both).
// - Once in place nothing removes it (a failing close, a signal): its bytes
//   were on the disk first, and another run may since have put its own,
//   equally complete archive under the name.
// - The file's identity (device, inode) is taken from its descriptor as soon
//   as it is made; where it cannot be, the run stops. Until it is taken,
//   from a named file's creation to that look, the name counts as leading
//   to the run's file. A name of the run's own is renamed or removed only
//   where it leads to that file (own_name_linux.cpp).
// - Every change of state happens with the handled signals held off, so the
//   handler sees each state whole; only own_name leaves it something to
//   remove (handled_signals_linux.cpp tells which signals, and why a fault
//   of the run's own leaves everything untouched).
#include "unfinished_archive.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunk_list.h"
#include "folder_linux.h"
#include "handled_signals_linux.h"
#include "own_name_linux.h"
#include "system_error_linux.h"
#include "unfinished_archive_linux.h"

namespace {

// There is one unfinished archive per run; the signal handler needs to find it.
unfinished_archive the_archive;

// One short write, so that the line is not split; if it fails there is
// nowhere else to say so.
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

step_result close_descriptor(unfinished_archive& archive)
{
    const bool closed = close(archive.descriptor) == 0;
    const system_error_code error = closed ? no_system_error : last_system_error();
    archive.descriptor = -1;
    return closed ? step_done() : step_failed(error);
}

// What put_archive_in_place does between the archive's sync and the end:
// the name, made durable.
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
        return replace_earlier_archive(archive, on_volume);
    }
    // A first archive, in place: the close only lets go of its descriptor.
    (void)close_descriptor(archive);
    sync_current_folder(on_volume);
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
