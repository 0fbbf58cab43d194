// The unfinished archive on Linux, and the handler that removes it when a
// signal ends the run. HACKING.md ("How a run goes") tells why each step
// is there; the states (archive_state) and the calls that move between them:
//
//   no_file --create_unfinished_archive--> unnamed    (O_TMPFILE)
//   no_file --create_unfinished_archive--> own_name   (no unnamed files here)
//   unnamed --put_archive_in_place-------> in_place   (first archive: linked to its name)
//   unnamed --put_archive_in_place-------> own_name   (earlier archive: linked to a fresh name,
//   own_name --put_archive_in_place------> in_place    then renamed over it)
//   own_name --discard / the handler-----> no_file    (the name removed)
//
// Only own_name leaves something to remove. Every change of state happens
// with the handled signals held off, so the handler never sees one half
// made. A name of the run's own is renamed or removed only while it leads
// to the run's file: checked, then renamed or removed right after. A name
// that cannot be checked (the system does not answer) is still the run's:
// it is tried again, and named if it stays.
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

// Done while the run's name leads to its file; not done, with
// no_system_error, once it leads to another file or to none; not done,
// with the system's code, when the system cannot tell. Async-signal-safe:
// the handler calls it.
step_result check_own_name(const unfinished_archive& archive)
{
    struct stat status {};
    if (lstat(archive.name, &status) != 0) {
        const system_error_code error = last_system_error();
        return step_failed(error == ENOENT ? no_system_error : error);
    }
    const bool own = !archive.identity_known ||
                     (status.st_dev == archive.device && status.st_ino == archive.inode);
    return own ? step_done() : step_failed(no_system_error);
}

// Removes the run's own name, unless another program has put a file of its
// own under it meanwhile. Not done while the file is still there, or cannot
// be checked: a share that stopped answering, say. Async-signal-safe: the
// handler calls it.
step_result remove_own_name(unfinished_archive& archive)
{
    if (archive.state != own_name)
        return step_done();
    const step_result own = check_own_name(archive);
    if (!own.done && own.error != no_system_error)
        return own;
    if (own.done && unlink(archive.name) != 0 && errno != ENOENT)
        return step_failed(last_system_error());
    archive.state = no_file;
    return step_done();
}

// Async-signal-safe: the handler calls it. One short write, made with the
// handled signals blocked, is neither split nor interrupted; if it fails
// there is nowhere else to say so.
void write_left_behind_line(const unfinished_archive& archive, system_error_code why)
{
    const char* line = archive.left_behind_line;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
    write_reason_line(STDERR_FILENO, why);
}

// --- The handler -------------------------------------------------------------

// Runs inside a signal handler: only async-signal-safe calls.
extern "C" void end_interrupted_run(int signal_number, siginfo_t* info, void*)
{
    if (!is_own_fault(signal_number, *info)) {
        // A second try is all a handler can afford; then the user is told.
        step_result removed = remove_own_name(the_archive);
        if (!removed.done)
            removed = remove_own_name(the_archive);
        if (!removed.done)
            write_left_behind_line(the_archive, removed.error);
    }
    end_by_signal(signal_number);
}

// --- Giving the file a name --------------------------------------------------

bool name_taken(const step_result& naming)
{
    return !naming.done && naming.error == EEXIST;
}

// Gives the unnamed file behind `descriptor` the name `name`: through
// /proc, which needs no privilege, or else directly (AT_EMPTY_PATH, which
// needs CAP_DAC_READ_SEARCH). When both fail, the first says why: the
// second fails as well for want of the privilege.
step_result link_unnamed_file(int descriptor, const char* name)
{
    char path[32];
    proc_fd_path(path, descriptor);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
        return step_done();
    const step_result through_proc = step_failed(last_system_error());
    if (name_taken(through_proc))
        return through_proc;
    if (linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
        return step_done();
    const step_result directly = step_failed(last_system_error());
    return name_taken(directly) ? directly : through_proc;
}

// Records which file is behind the archive's descriptor. Without it the
// file could not be told from another put under its name later: the run
// stops, and the discard closes the file and removes its name, if any.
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
// picked are found taken.
template <typename name_maker>
step_result take_fresh_name(unfinished_archive& archive, name_maker make_name)
{
    constexpr int attempts = 100;
    const unsigned long process_id = static_cast<unsigned long>(getpid());
    step_result made = step_failed(EEXIST);
    for (int attempt = 0; attempt < attempts && name_taken(made); ++attempt) {
        char name[unfinished_archive_name_size];
        // (void): sized for the longest process id and tag.
        (void)std::snprintf(name, sizeof name, "%s.%lu-%lu.part", archive_name, process_id,
                            random_name_tag());
        made = take_name(archive, name, own_name, make_name);
    }
    return made;
}

// --- no_file -> unnamed, or no_file -> own_name --------------------------------

step_result create_named_file(unfinished_archive& archive)
{
    // No name is made that the folder might keep for good.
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
        close(descriptor);
        return create_named_file(archive);
    }
    // Unnamed, nothing is left to remove whatever happens; the identity is
    // taken now, before any name can lead to the file.
    archive.descriptor = descriptor;
    archive.state = unnamed;
    return take_identity(archive);
}

// --- unnamed -> in_place, or unnamed -> own_name -------------------------------

// A first archive gets `archive_name` itself, so there is no moment in
// which a name of the run's own could be left behind; an earlier archive
// is replaced through a fresh name, renamed over it next.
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
    // A file another program put under the run's name, or none at all, is
    // not the run's to put in place.
    const step_result own = check_own_name(archive);
    if (!own.done)
        return own;
    if (rename(archive.name, archive_name) != 0)
        return step_failed(last_system_error());
    archive.state = in_place;
    return step_done();
}

step_result close_descriptor(unfinished_archive& archive)
{
    const bool closed = close(archive.descriptor) == 0;
    const system_error_code error = closed ? no_system_error : last_system_error();
    archive.descriptor = -1;
    return closed ? step_done() : step_failed(error);
}

} // namespace

step_result remove_unfinished_archive_on_interruption()
{
    return catch_handled_signals(end_interrupted_run);
}

unfinished_archive* create_unfinished_archive(system_error_code& error)
{
    const step_result created = create_file(the_archive);
    error = created.error;
    return created.done ? &the_archive : nullptr;
}

step_result put_archive_in_place(unfinished_archive& archive)
{
    // Without the sync, a crash soon after the archive gets its name can
    // leave an empty archive where the earlier one was.
    if (fsync(archive.descriptor) != 0)
        return step_failed(last_system_error());
    if (archive.state == unnamed) {
        const step_result named = name_unnamed_file(archive);
        if (!named.done)
            return named;
    }
    if (archive.state == own_name) {
        step_result renamed = close_descriptor(archive);
        if (renamed.done)
            renamed = with_signals_held_off([&archive] { return rename_over_archive(archive); });
        if (!renamed.done)
            return renamed;
    }

    // In place. Its bytes were synced before the name led to them, so
    // nothing that fails from here on can take the archive back, nor may
    // the run remove it: by now another run may have put its own archive
    // under the name. The close only lets go of a first archive's
    // descriptor.
    if (archive.descriptor != -1)
        close_descriptor(archive);
    sync_current_folder();
    return step_done();
}

// A failed creation leaves no file here but, rarely, a name of the run's
// own: the archive is the run's one unfinished archive either way.
step_result discard_unfinished_archive()
{
    if (the_archive.descriptor != -1)
        close_descriptor(the_archive);
    return with_signals_held_off([] { return remove_own_name(the_archive); });
}

void report_unfinished_archive_left(system_error_code why)
{
    std::cerr.flush();
    write_left_behind_line(the_archive, why);
}
