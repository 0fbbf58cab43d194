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
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "chunk_list.h"
#include "unfinished_archive_linux.h"

namespace {

// There is one unfinished archive per run; the signal handler needs to find it.
unfinished_archive the_archive;

// --- Signals ---------------------------------------------------------------

// Every signal whose default action ends the process and that can be
// caught, but for the faults and the real-time signals (added where the set
// is made). SIGPIPE and SIGXFSZ are ignored instead (see prepare_process).
constexpr int terminating_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM,
                                       SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM,
                                       SIGPROF, SIGXCPU,   SIGPOLL, SIGSTKFLT,
                                       SIGPWR};

// The same signals sent by another process are an interruption like any
// other; after a real fault nothing can be trusted, the name to remove
// included, and the run ends by the fault's default action.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : terminating_signals)
        sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&set, signal_number);
    for (int signal_number : fault_signals)
        sigaddset(&set, signal_number);
    return set;
}

// Runs `change` with the handled signals held off, so that the handler
// sees the state either before or after it.
template <typename state_change>
auto with_signals_held_off(state_change change)
{
    const sigset_t handled = handled_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &handled, &previous);
    const auto result = change();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

bool is_fault_signal(int signal_number)
{
    for (int fault : fault_signals)
        if (fault == signal_number)
            return true;
    return false;
}

// A real fault has a positive si_code; the kernel lets other processes
// send only codes of 0 (kill) and below (sigqueue and the like), and those
// below 0 may carry any process id. The program's own raise or abort sends
// SI_TKILL (or SI_USER) with its own process id: a fault of its own.
bool sent_by_another_process(const siginfo_t& info)
{
    if (info.si_code > 0)
        return false;
    const bool own = (info.si_code == SI_TKILL || info.si_code == SI_USER) &&
                     info.si_pid == getpid();
    return !own;
}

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
    if (!is_fault_signal(signal_number) || sent_by_another_process(*info)) {
        // A second try is all a handler can afford; then the user is told.
        if (!remove_own_name(the_archive) && !remove_own_name(the_archive))
            write_left_behind_line(the_archive);
    }
    // End the way the signal would have ended the run, so the shell sees it.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // Still here: the run is process 1 of a pid namespace, which the kernel
    // spares from a signal's default action. End it as a shell would report.
    _exit(128 + signal_number);
}

bool install_handler(int signal_number)
{
    // A signal ignored by whoever started the run (nohup) stays ignored.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0)
        return false;
    if (current.sa_handler == SIG_IGN)
        return true;
    struct sigaction action {};
    action.sa_sigaction = end_interrupted_run;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = handled_signals();
    return sigaction(signal_number, &action, nullptr) == 0;
}

// --- Giving the file a name --------------------------------------------------

// In an append-only (or immutable) folder a name, once made, can neither be
// renamed nor removed: a file of the run's own given a name there would
// outlive the run. statx tells without read permission on the folder; a
// file system that reports no such attributes has none. Where the answer
// cannot be had, the folder is taken to keep every name. (The call is made
// directly: the C library's stand-in on an old kernel reports no attributes.)
bool folder_may_keep_every_name()
{
    struct statx status {};
    if (syscall(SYS_statx, AT_FDCWD, ".", 0, 0u, &status) != 0)
        return true;
    return (status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

// Makes names unique across pid namespaces, where two runs in one shared
// folder can have the same process id.
unsigned long random_name_tag()
{
    unsigned int tag = 0;
    if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        tag = static_cast<unsigned int>(now.tv_nsec) ^ static_cast<unsigned int>(now.tv_sec);
    }
    return tag;
}

void proc_fd_path(char (&path)[32], int descriptor)
{
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
}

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

// The unnamed file can only be given a name later if /proc shows it, or if
// the process may link it directly; the latter is not known in advance, so
// only the former is relied on.
bool can_be_named_later(int descriptor)
{
    char path[32];
    proc_fd_path(path, descriptor);
    return access(path, F_OK) == 0;
}

// What O_TMPFILE gives where the file system or kernel cannot make unnamed
// files; any other error (a full disk, a read-only or deleted folder) is
// real and would stop a named file too.
bool unnamed_files_unsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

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

// Makes the archive's name durable. Not every file system can sync a
// folder, and the archive is in place by then either way, so the outcome is
// not examined.
void sync_current_folder()
{
    const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1)
        return;
    fsync(folder);
    close(folder);
}

} // namespace

bool remove_unfinished_archive_on_interruption()
{
    const sigset_t handled = handled_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (sigismember(&handled, signal_number) == 1 && !install_handler(signal_number))
            return false;
    return true;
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
