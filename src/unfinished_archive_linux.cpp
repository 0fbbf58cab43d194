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
// run's own file.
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
#include "unfinished_archive_linux.h"

namespace {

// There is one unfinished archive per run; the signal handler needs to find it.
unfinished_archive the_archive;

// --- The name of the run's own -----------------------------------------------

// Async-signal-safe: the handler calls it.
bool name_leads_to_own_file(const unfinished_archive& archive)
{
    struct stat status {};
    return lstat(archive.name, &status) == 0 && status.st_dev == archive.device &&
           status.st_ino == archive.inode;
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
// own under it meanwhile. False while the name is still there: a share that
// stopped answering, say. Async-signal-safe: the handler calls it.
bool remove_own_name(unfinished_archive& archive)
{
    if (archive.state != own_name)
        return true;
    if (name_leads_to_own_file(archive) && unlink(archive.name) != 0 && errno != ENOENT)
        return false;
    archive.state = no_file;
    return true;
}

// --- The handler -------------------------------------------------------------

// Runs inside a signal handler: only async-signal-safe calls.
extern "C" void end_interrupted_run(int signal_number, siginfo_t* info, void*)
{
    if (!is_own_fault(signal_number, *info)) {
        // A second try is all a handler can afford; then the user is told.
        if (!remove_own_name(the_archive) && !remove_own_name(the_archive))
            write_left_behind_line(the_archive);
    }
    end_by_signal(signal_number);
}

// --- Giving the file a name --------------------------------------------------

enum class naming { made, name_taken, failed };

naming naming_of(bool made)
{
    if (made)
        return naming::made;
    return errno == EEXIST ? naming::name_taken : naming::failed;
}

// Gives the unnamed file behind `descriptor` the name `name`: through
// /proc, which needs no privilege, or else directly (AT_EMPTY_PATH, which
// needs CAP_DAC_READ_SEARCH).
naming link_unnamed_file(int descriptor, const char* name)
{
    char path[32];
    proc_fd_path(path, descriptor);
    const naming through_proc =
        naming_of(linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0);
    if (through_proc != naming::failed)
        return through_proc;
    return naming_of(linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0);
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
        if (outcome != naming::made)
            return outcome;
        struct stat status {};
        fstat(archive.descriptor, &status);
        archive.device = status.st_dev;
        archive.inode = status.st_ino;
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
bool take_fresh_name(unfinished_archive& archive, name_maker make_name)
{
    constexpr int attempts = 100;
    const unsigned long process_id = static_cast<unsigned long>(getpid());
    for (int attempt = 0; attempt < attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        std::snprintf(name, sizeof name, "%s.%lu-%lu.part", archive_name, process_id,
                      random_name_tag());
        const naming outcome = take_name(archive, name, own_name, make_name);
        if (outcome != naming::name_taken)
            return outcome == naming::made;
    }
    return false;
}

// --- no_file -> unnamed, or no_file -> own_name --------------------------------

unfinished_archive* create_named_file(unfinished_archive& archive)
{
    if (folder_may_keep_every_name())
        return nullptr;
    // O_EXCL: fails on any existing name, a symbolic link included, which
    // is then neither followed nor touched.
    const auto create = [&archive](const char* name) {
        archive.descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        return naming_of(archive.descriptor != -1);
    };
    return take_fresh_name(archive, create) ? &archive : nullptr;
}

// --- unnamed -> in_place, or unnamed -> own_name -------------------------------

// A first archive gets `archive_name` itself, so there is no moment in
// which a name of the run's own could be left behind; an earlier archive
// is replaced through a fresh name, renamed over it next.
bool name_unnamed_file(unfinished_archive& archive)
{
    const int descriptor = archive.descriptor;
    const auto link_to = [descriptor](const char* name) {
        return link_unnamed_file(descriptor, name);
    };
    const naming first = take_name(archive, archive_name, in_place, link_to);
    if (first != naming::name_taken)
        return first == naming::made;
    if (folder_may_keep_every_name())
        return false;
    return take_fresh_name(archive, link_to);
}

// --- own_name -> in_place ------------------------------------------------------

bool rename_own_name_over_archive(unfinished_archive& archive)
{
    return with_signals_held_off([&archive] {
        // A file another program put under the run's name is not the
        // run's to put in place.
        if (!name_leads_to_own_file(archive) || rename(archive.name, archive_name) != 0)
            return false;
        archive.state = in_place;
        return true;
    });
}

bool close_descriptor(unfinished_archive& archive)
{
    const bool closed = close(archive.descriptor) == 0;
    archive.descriptor = -1;
    return closed;
}

} // namespace

bool remove_unfinished_archive_on_interruption()
{
    return catch_handled_signals(end_interrupted_run);
}

unfinished_archive* create_unfinished_archive()
{
    const int descriptor = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor != -1 && can_be_named_later(descriptor)) {
        the_archive.descriptor = descriptor;
        the_archive.state = unnamed;
        return &the_archive;
    }
    if (descriptor != -1)
        close(descriptor);
    else if (!unnamed_files_unsupported(errno))
        return nullptr;
    return create_named_file(the_archive);
}

bool put_archive_in_place(unfinished_archive& archive)
{
    // Without the sync, a crash soon after the archive gets its name can
    // leave an empty archive where the earlier one was.
    if (fsync(archive.descriptor) != 0)
        return false;
    if (archive.state == unnamed && !name_unnamed_file(archive))
        return false;
    if (archive.state == own_name &&
        (!close_descriptor(archive) || !rename_own_name_over_archive(archive)))
        return false;

    // In place. Its bytes were synced before the name led to them, so
    // nothing that fails from here on can take the archive back, nor may
    // the run remove it: by now another run may have put its own archive
    // under the name. The close only lets go of a first archive's
    // descriptor.
    if (archive.descriptor != -1)
        close_descriptor(archive);
    sync_current_folder();
    return true;
}

// A failed creation leaves no file here: the archive is the run's one
// unfinished archive either way.
bool discard_unfinished_archive(unfinished_archive*)
{
    if (the_archive.descriptor != -1)
        close_descriptor(the_archive);
    return with_signals_held_off([] { return remove_own_name(the_archive); });
}

void report_unfinished_archive_left()
{
    std::cerr.flush();
    write_left_behind_line(the_archive);
}
