// The unfinished archive on Linux, and the handler that removes it when a
// signal ends the run. HACKING.md ("How a run goes") tells why each step
// is there; the states (archive_state) and the calls that move between them:
//
//   no_file --create_unfinished_archive--> unnamed    (O_TMPFILE)
//   no_file --create_unfinished_archive--> own_name   (no unnamed files here)
//   unnamed --put_archive_in_place-------> in_place   (first archive: linked to its name)
//   unnamed --put_archive_in_place-------> own_name   (earlier archive: linked to a fresh name,
//   own_name --put_archive_in_place------> own_name    exchanged with it, which leaves the
//                                                      earlier archive under the run's name,
//   own_name --put_archive_in_place------> no_file     and that name removed)
//   own_name --discard / the handler-----> no_file    (the name removed)
//
// Only own_name leaves something to remove. Every change of state happens
// with the handled signals held off, so the handler never sees one half
// made. A name of the run's own is put in place or removed only while it
// leads to the file the run means: the exchange is checked afterwards and
// undone if another program had put its file under the name; a removal
// first moves the file to a spare name no other program has seen, and
// checks it there. A name that cannot be checked (the system does not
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

// The line for the earlier archive, once the complete one has taken its
// name and left it under the run's.
constexpr char replaced_left_behind_format[] =
    "The earlier archive, now \"%s\", could not be removed; delete it by hand.\n";

// --- The name of the run's own -----------------------------------------------

enum class name_leads { to_the_file, to_another_file, nowhere, cannot_tell };

struct name_check {
    name_leads verdict;
    system_error_code error; // with cannot_tell: why
    file_identity found;     // with to_the_file and to_another_file
    bool is_folder;
};

// Where `name` leads now, against the file `meant`. An unknown identity
// counts as the file meant. Async-signal-safe: the handler calls it.
name_check check_name(const char* name, const file_identity& meant)
{
    struct stat status {};
    if (lstat(name, &status) != 0) {
        const system_error_code error = last_system_error();
        return {error == ENOENT ? name_leads::nowhere : name_leads::cannot_tell, error, {}, false};
    }
    const file_identity found {true, status.st_dev, status.st_ino};
    const bool same = !meant.known || (found.device == meant.device && found.inode == meant.inode);
    return {same ? name_leads::to_the_file : name_leads::to_another_file, no_system_error, found,
            S_ISDIR(status.st_mode)};
}

const char* current_name(const unfinished_archive& archive)
{
    return archive.names[archive.current];
}

const char* spare_name(const unfinished_archive& archive)
{
    return archive.names[1 - archive.current];
}

// Async-signal-safe: the handler calls it. One short write, made with the
// handled signals blocked, is neither split nor interrupted; if it fails
// there is nowhere else to say so.
void write_left_behind_line(const unfinished_archive& archive)
{
    const char* line = archive.left_behind_lines[archive.current];
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
}

// Whether renameat2 failed only because the file system (or kernel) has
// no atomic exchange or no-replace rename.
bool rename_flags_unsupported(int error)
{
    return error == EINVAL || error == ENOSYS;
}

// Removes the run's current name if it leads to the file the run means. A
// file of another program's found there is left, moved back to
// `give_back_to` when the run has just moved it from there (null: not
// moved). Not done while the name cannot be checked or removed.
// Async-signal-safe: the handler calls it.
step_result unlink_if_meant(unfinished_archive& archive, const char* give_back_to)
{
    const name_check check = check_name(current_name(archive), archive.identity);
    if (check.verdict == name_leads::cannot_tell)
        return step_failed(check.error);
    if (check.verdict == name_leads::to_the_file && unlink(current_name(archive)) != 0 &&
        errno != ENOENT)
        return step_failed(last_system_error());
    if (check.verdict == name_leads::to_another_file && give_back_to != nullptr)
        renameat2(AT_FDCWD, current_name(archive), AT_FDCWD, give_back_to, RENAME_NOREPLACE);
    archive.state = no_file;
    return step_done();
}

// Removes the run's own name, unless another program has put a file of its
// own under it meanwhile. The file is first moved to the spare name, which
// no other program can have chosen, and checked and removed there; another
// program's file found there is given its name back. Not done while the
// file is still there, or cannot be checked: a share that stopped
// answering, say; the name it is left under is then the current one.
// Async-signal-safe: the handler calls it.
step_result remove_own_name(unfinished_archive& archive)
{
    if (archive.state != own_name)
        return step_done();
    if (renameat2(AT_FDCWD, current_name(archive), AT_FDCWD, spare_name(archive),
                  RENAME_NOREPLACE) != 0) {
        const system_error_code error = last_system_error();
        if (error == ENOENT) {
            archive.state = no_file;
            return step_done();
        }
        // A spare name taken is as unlikely as any other clash of random
        // names; like a file system without the rename, it leaves the check
        // and the removal right after it.
        if (rename_flags_unsupported(error) || error == EEXIST)
            return unlink_if_meant(archive, nullptr);
        return step_failed(error);
    }
    archive.current = 1 - archive.current;
    return unlink_if_meant(archive, spare_name(archive));
}

// Removes the run's own name, trying twice at once, or else tells the user
// which file is left and why. Async-signal-safe: the handler calls it.
step_result remove_own_name_or_say_so(unfinished_archive& archive)
{
    step_result removed = remove_own_name(archive);
    if (!removed.done)
        removed = remove_own_name(archive);
    if (!removed.done) {
        write_left_behind_line(archive);
        write_reason_line(STDERR_FILENO, removed.error);
    }
    return removed;
}

// --- The handler -------------------------------------------------------------

// Runs inside a signal handler: only async-signal-safe calls.
extern "C" void end_interrupted_run(int signal_number, siginfo_t* info, void*)
{
    if (!is_own_fault(signal_number, *info)) {
        // A second try is all a handler can afford; then the user is told.
        remove_own_name_or_say_so(the_archive);
    }
    end_by_signal(signal_number);
}

// --- Giving the file a name --------------------------------------------------

struct naming {
    enum kind_of_outcome { made, name_taken, failed } kind;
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
    if (through_proc.kind != naming::failed)
        return through_proc;
    const naming directly = naming_of(linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0);
    return directly.kind == naming::failed ? through_proc : directly;
}

// Records the identity of the file behind the archive's descriptor. Not
// done when the system cannot tell it.
step_result take_identity(unfinished_archive& archive)
{
    struct stat status {};
    if (fstat(archive.descriptor, &status) != 0)
        return step_failed(last_system_error());
    archive.identity = {true, status.st_dev, status.st_ino};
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

// A fresh name of the run's own beside the archive:
// "Quorvane.rar.<process id>-<random>.part".
void make_fresh_name(char (&name)[unfinished_archive_name_size])
{
    std::snprintf(name, sizeof name, "%s.%lu-%lu.part", archive_name,
                  static_cast<unsigned long>(getpid()), random_name_tag());
}

// Makes the lines that name the file left under either name of the run's.
void make_left_behind_lines(unfinished_archive& archive, const char* format)
{
    for (int which = 0; which < 2; ++which) {
        // A copy of known size, so that the compiler can tell the line
        // fits (it loses the bound of an array indexed at run time).
        char name[unfinished_archive_name_size];
        std::memcpy(name, archive.names[which], sizeof name);
        name[sizeof name - 1] = '\0';
        std::snprintf(archive.left_behind_lines[which], sizeof archive.left_behind_lines[which],
                      format, name);
    }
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
        if (outcome.kind != naming::made)
            return outcome;
        archive.current = 0;
        std::snprintf(archive.names[0], sizeof archive.names[0], "%s", name);
        make_fresh_name(archive.names[1]);
        make_left_behind_lines(archive, left_behind_format);
        archive.state = named_state;
        return outcome;
    });
}

// As take_name, under a fresh name of the run's own, tried again while the
// names picked are found taken.
template <typename name_maker>
step_result take_fresh_name(unfinished_archive& archive, name_maker make_name)
{
    constexpr int attempts = 100;
    naming outcome {naming::failed, no_system_error};
    for (int attempt = 0; attempt < attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        make_fresh_name(name);
        outcome = take_name(archive, name, own_name, make_name);
        if (outcome.kind != naming::name_taken)
            break;
    }
    return outcome.kind == naming::made ? step_done() : step_failed(outcome.error);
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
    if (first.kind == naming::made)
        return step_done();
    if (first.kind == naming::failed)
        return step_failed(first.error);
    if (folder_may_keep_every_name())
        return step_failed(no_system_error);
    return take_fresh_name(archive, link_to);
}

// --- own_name -> in_place ------------------------------------------------------

// Where the file system has no exchange: the plain rename, right after the
// check that the run's name leads to its file.
step_result rename_over_archive(unfinished_archive& archive)
{
    if (rename(current_name(archive), archive_name) != 0)
        return step_failed(last_system_error());
    archive.state = in_place;
    return step_done();
}

// The exchange (or, with no earlier archive, the no-replace rename) has
// moved whatever was under the run's name to `archive_name`. If that was
// another program's file, both names get their files back and the run
// fails; else the complete archive is in place, and the run's name leads
// to the earlier archive, which has been replaced and is the run's to
// remove. A check that cannot be made leaves the archive in place: no
// other file is proven to be there.
step_result settle_exchange(unfinished_archive& archive, bool exchanged,
                            const file_identity& earlier)
{
    const name_check placed = check_name(archive_name, archive.identity);
    if (placed.verdict == name_leads::to_another_file) {
        renameat2(AT_FDCWD, archive_name, AT_FDCWD, current_name(archive),
                  exchanged ? RENAME_EXCHANGE : RENAME_NOREPLACE);
        return step_failed(no_system_error);
    }
    if (!exchanged) {
        archive.state = in_place;
        return step_done();
    }
    archive.identity = earlier;
    make_left_behind_lines(archive, replaced_left_behind_format);
    return step_done();
}

// Puts the run's complete file in place of `archive_name` in one step that
// cannot put another file there unseen: an exchange with the earlier
// archive, checked afterwards. Tried again if the earlier archive comes or
// goes meanwhile.
step_result exchange_with_archive(unfinished_archive& archive)
{
    constexpr int attempts = 3;
    system_error_code error = no_system_error;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const name_check own = check_name(current_name(archive), archive.identity);
        if (own.verdict == name_leads::cannot_tell)
            return step_failed(own.error);
        // A file another program put under the run's name, or none at all,
        // is not the run's to put in place.
        if (own.verdict != name_leads::to_the_file)
            return step_failed(no_system_error);
        const name_check earlier = check_name(archive_name, {});
        if (earlier.verdict == name_leads::cannot_tell)
            return step_failed(earlier.error);
        // A file can take the place of a folder only by an exchange, which
        // would leave the folder under the run's name: the plain rename
        // refuses, as the system does.
        if (earlier.is_folder)
            return rename_over_archive(archive);
        const bool exchange = earlier.verdict != name_leads::nowhere;
        if (renameat2(AT_FDCWD, current_name(archive), AT_FDCWD, archive_name,
                      exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0)
            return settle_exchange(archive, exchange, earlier.found);
        error = last_system_error();
        if (rename_flags_unsupported(error))
            return rename_over_archive(archive);
        if (error != EEXIST && error != ENOENT)
            return step_failed(error);
    }
    return step_failed(error);
}

// The earlier archive, which the exchange left under the run's name. The
// join is done whatever happens to it; if it cannot be removed the user is
// told where it is.
void remove_replaced_archive(unfinished_archive& archive)
{
    with_signals_held_off([&archive] { return remove_own_name_or_say_so(archive); });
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
            renamed = with_signals_held_off([&archive] { return exchange_with_archive(archive); });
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
    if (archive.state == own_name)
        remove_replaced_archive(archive);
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
