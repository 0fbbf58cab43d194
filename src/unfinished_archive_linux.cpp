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
// made; the handler removes the name only while it still leads to the
// run's own file. A name that cannot be checked (the system does not
// answer) is still the run's: it is tried again, and named if it stays.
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

enum class name_leads { to_own_file, to_another_file, nowhere, cannot_tell };

struct name_check {
    name_leads verdict;
    system_error_code error; // with cannot_tell: why
};

// Where the run's name leads now. Async-signal-safe: the handler calls it.
name_check check_own_name(const unfinished_archive& archive)
{
    struct stat status {};
    if (lstat(archive.name, &status) != 0) {
        const system_error_code error = last_system_error();
        return {error == ENOENT ? name_leads::nowhere : name_leads::cannot_tell, error};
    }
    const bool own = !archive.identity_known ||
                     (status.st_dev == archive.device && status.st_ino == archive.inode);
    return {own ? name_leads::to_own_file : name_leads::to_another_file, no_system_error};
}

// Async-signal-safe: the handler calls it. One short write, made with the
// handled signals blocked, is neither split nor interrupted; if it fails
// there is nowhere else to say so.
void write_left_behind_line(const unfinished_archive& archive)
{
    const std::size_t length = std::strlen(archive.left_behind_line);
    [[maybe_unused]] const ssize_t written =
        write(STDERR_FILENO, archive.left_behind_line, length);
}

// Removes the run's own name, unless another program has put a file of its
// own under it meanwhile. Not done while the name is still there, or
// cannot be checked: a share that stopped answering, say.
// Async-signal-safe: the handler calls it.
step_result remove_own_name(unfinished_archive& archive)
{
    if (archive.state != own_name)
        return step_done();
    const name_check check = check_own_name(archive);
    if (check.verdict == name_leads::cannot_tell)
        return step_failed(check.error);
    if (check.verdict == name_leads::to_own_file && unlink(archive.name) != 0 && errno != ENOENT)
        return step_failed(last_system_error());
    archive.state = no_file;
    return step_done();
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
        if (!removed.done) {
            write_left_behind_line(the_archive);
            write_reason_line(STDERR_FILENO, removed.error);
        }
    }
    end_by_signal(signal_number);
}

// --- Giving the file a name --------------------------------------------------

struct naming {
    enum outcome_kind { made, name_taken, failed } outcome;
    system_error_code error; // why it was not made
};

naming naming_of(bool made)
{
    if (made)
        return {naming::made, no_system_error};
    const system_error_code error = last_system_error();
    return {error == EEXIST ? naming::name_taken : naming::failed, error};
}

// Gives the unnamed file behind `descriptor` the name `name`: through
// /proc, which needs no privilege, or else directly (AT_EMPTY_PATH, which
// needs CAP_DAC_READ_SEARCH). When both fail, the first says why: the
// second fails as well for want of the privilege.
naming link_unnamed_file(int descriptor, const char* name)
{
    char path[32];
    proc_fd_path(path, descriptor);
    const naming through_proc =
        naming_of(linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0);
    if (through_proc.outcome != naming::failed)
        return through_proc;
    const naming directly = naming_of(linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0);
    return directly.outcome == naming::failed ? through_proc : directly;
}

// Records the identity of the file behind the archive's descriptor. Not
// done when the system cannot tell it.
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

// The archive once its identity is taken. Without it the file could not be
// told from another put under its name later: the run stops (null, with
// `error`), and the discard closes the file and removes its name, if any.
// Until then a name of the run's own counts as its own.
unfinished_archive* identified(unfinished_archive& archive, system_error_code& error)
{
    const step_result identity = take_identity(archive);
    if (!identity.done) {
        error = identity.error;
        return nullptr;
    }
    return &archive;
}

// Has `make_name` give the archive's file the name `name` and, when it
// does, moves the archive to `named_state`: in_place for `archive_name`,
// own_name for a name the run must remove if it ends unfinished.
template <typename name_maker>
naming take_name(unfinished_archive& archive, const char* name, archive_state named_state,
                 name_maker make_name)
{
    return with_signals_held_off([&] {
        const naming outcome = make_name(name);
        if (outcome.outcome != naming::made)
            return outcome;
        std::snprintf(archive.name, sizeof archive.name, "%s", name);
        std::snprintf(archive.left_behind_line, sizeof archive.left_behind_line,
                      left_behind_format, name);
        archive.state = named_state;
        return outcome;
    });
}

// As take_name, under a fresh name of the run's own beside the archive:
// "Quorvane.rar.<process id>-<random>.part", tried again while the names
// picked are found taken.
template <typename name_maker>
step_result take_fresh_name(unfinished_archive& archive, name_maker make_name)
{
    constexpr int attempts = 100;
    const unsigned long process_id = static_cast<unsigned long>(getpid());
    naming outcome {naming::failed, no_system_error};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        std::snprintf(name, sizeof name, "%s.%lu-%lu.part", archive_name, process_id,
                      random_name_tag());
        outcome = take_name(archive, name, own_name, make_name);
        if (outcome.outcome != naming::name_taken)
            break;
    }
    return outcome.outcome == naming::made ? step_done() : step_failed(outcome.error);
}

// --- no_file -> unnamed, or no_file -> own_name --------------------------------

unfinished_archive* create_named_file(unfinished_archive& archive, system_error_code& error)
{
    // The run chose not to make a name it might not remove: its error line
    // is all there is to say.
    if (folder_may_keep_every_name()) {
        error = no_system_error;
        return nullptr;
    }
    // O_EXCL: fails on any existing name, a symbolic link included, which
    // is then neither followed nor touched.
    const auto create = [&archive](const char* name) {
        archive.descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        return naming_of(archive.descriptor != -1);
    };
    const step_result named = take_fresh_name(archive, create);
    if (!named.done) {
        error = named.error;
        return nullptr;
    }
    return identified(archive, error);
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
    const naming first = take_name(archive, archive_name, in_place, link_to);
    if (first.outcome == naming::made)
        return step_done();
    if (first.outcome == naming::failed)
        return step_failed(first.error);
    if (folder_may_keep_every_name())
        return step_failed(no_system_error);
    return take_fresh_name(archive, link_to);
}

// --- own_name -> in_place ------------------------------------------------------

step_result rename_own_name_over_archive(unfinished_archive& archive)
{
    return with_signals_held_off([&archive] {
        const name_check check = check_own_name(archive);
        if (check.verdict == name_leads::cannot_tell)
            return step_failed(check.error);
        // A file another program put under the run's name, or none at all,
        // is not the run's to put in place.
        if (check.verdict != name_leads::to_own_file)
            return step_failed(no_system_error);
        if (rename(archive.name, archive_name) != 0)
            return step_failed(last_system_error());
        archive.state = in_place;
        return step_done();
    });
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
    const int descriptor = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor == -1) {
        error = last_system_error();
        if (!unnamed_files_unsupported(static_cast<int>(error)))
            return nullptr;
        return create_named_file(the_archive, error);
    }
    if (!can_be_named_later(descriptor)) {
        close(descriptor);
        return create_named_file(the_archive, error);
    }
    // Unnamed, nothing is left to remove whatever happens; the identity is
    // taken now, before any name can lead to the file.
    the_archive.descriptor = descriptor;
    the_archive.state = unnamed;
    return identified(the_archive, error);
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
            renamed = rename_own_name_over_archive(archive);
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
step_result discard_unfinished_archive(unfinished_archive*)
{
    if (the_archive.descriptor != -1)
        close_descriptor(the_archive);
    return with_signals_held_off([] { return remove_own_name(the_archive); });
}

void report_unfinished_archive_left(system_error_code why)
{
    std::cerr.flush();
    write_left_behind_line(the_archive);
    write_reason_line(STDERR_FILENO, why);
}
