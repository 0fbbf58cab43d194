// The unfinished archive on Linux.
//
// It is an unnamed file (O_TMPFILE): no other run, link or user can meet
// it, and the kernel frees it however the process ends, kill -9 and crashes
// included. Once complete and synced it gets its name: `archive_name` at
// once where there is no earlier archive, else a fresh name of the run's
// own that is renamed over the earlier archive straight away. Where the
// file system cannot make unnamed files, it is a named file created
// exclusively, which a handler removes when a signal ends the run.
#include "unfinished_archive.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunk_list.h"
#include "unfinished_archive_linux.h"

namespace {

// There is one unfinished archive per run; the signal handler needs to find it.
unfinished_archive the_archive;

// Set exactly while the_archive.name names a file that this run made and
// must remove if it ends unfinished; clear while the archive is unnamed and
// once it is in place. Changed with the terminating signals blocked, so the
// handler never sees a half-made change.
volatile std::sig_atomic_t named_file_is_ours = 0;

// A name of the run's own is "Quorvane.rar.<process id>-<random>.part".
constexpr int fresh_name_attempts = 100;

// Every signal whose default action ends the process and that can be
// caught, but for the faults; the real-time signals are added where the set
// is made. SIGPIPE and SIGXFSZ are ignored instead (see prepare_process).
constexpr int terminating_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM,
                                       SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM,
                                       SIGPROF, SIGXCPU,   SIGPOLL, SIGSTKFLT,
                                       SIGPWR};

// After a real fault nothing can be trusted, the name to remove included;
// the same signals sent by another process are an interruption like any
// other. Handled only on the named-file path: an unnamed file goes with the
// process anyway.
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

sigset_t terminating_set()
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

// Holds off the terminating signals; returns the mask to restore.
sigset_t block_terminating_signals()
{
    const sigset_t set = terminating_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &set, &previous);
    return previous;
}

void restore_signal_mask(const sigset_t& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool is_fault_signal(int signal_number)
{
    for (int fault : fault_signals)
        if (fault == signal_number)
            return true;
    return false;
}

bool sent_by_another_process(const siginfo_t& info)
{
    return (info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL) &&
           info.si_pid != getpid();
}

// Runs inside a signal handler: only async-signal-safe calls.
extern "C" void remove_archive_and_end(int signal_number, siginfo_t* info, void*)
{
    // After a real fault nothing can be trusted, the name to remove included.
    const bool interrupted = !is_fault_signal(signal_number) || sent_by_another_process(*info);
    if (named_file_is_ours && interrupted) {
        named_file_is_ours = 0;
        unlink(the_archive.name);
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

bool install_removal_handler(int signal_number)
{
    // A signal ignored by whoever started the run (nohup) stays ignored.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0)
        return false;
    if (current.sa_handler == SIG_IGN)
        return true;
    struct sigaction action {};
    action.sa_sigaction = remove_archive_and_end;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = terminating_set();
    return sigaction(signal_number, &action, nullptr) == 0;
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

// In an append-only (or immutable) folder a name, once made, can neither be
// renamed nor removed: a file of the run's own given a name there would
// outlive the run.
bool folder_keeps_every_name()
{
    const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1)
        return false;
    int flags = 0;
    const bool known = ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0;
    close(folder);
    return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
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

// Gives the unnamed file behind `descriptor` the name `name`, which must
// not exist: through /proc, which needs no privilege, or else directly
// (AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH). False with errno set.
bool link_unnamed_file(int descriptor, const char* name)
{
    char path[32];
    proc_fd_path(path, descriptor);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0;
}

// Has `make_name` make the archive's file under `name` with the terminating
// signals held off, and records the name as the run's own when it does, so
// the handler removes it from then on. False with errno set.
template <typename name_maker>
bool take_name(unfinished_archive& archive, const char* name, name_maker make_name)
{
    const sigset_t previous = block_terminating_signals();
    const bool made = make_name(name);
    const int make_error = errno;
    if (made) {
        std::snprintf(archive.name, sizeof archive.name, "%s", name);
        named_file_is_ours = 1;
    }
    restore_signal_mask(previous);
    errno = make_error;
    return made;
}

// As take_name, under a fresh name of the run's own beside the archive,
// tried again while the names picked are found taken.
template <typename name_maker>
bool take_fresh_name(unfinished_archive& archive, name_maker make_name)
{
    const unsigned long process_id = static_cast<unsigned long>(getpid());
    for (int attempt = 0; attempt < fresh_name_attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        std::snprintf(name, sizeof name, "%s.%lu-%lu.part", archive_name, process_id,
                      random_name_tag());
        if (take_name(archive, name, make_name))
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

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

unfinished_archive* create_named_file()
{
    if (folder_keeps_every_name())
        return nullptr;
    for (int signal_number : fault_signals)
        if (!install_removal_handler(signal_number))
            return nullptr;
    int& descriptor = the_archive.descriptor;
    // O_EXCL: fails on any existing name, a symbolic link included, which
    // is then neither followed nor touched.
    if (!take_fresh_name(the_archive, [&descriptor](const char* name) {
            descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            return descriptor != -1;
        }))
        return nullptr;
    return &the_archive;
}

// Names the complete unnamed file. A first archive gets `archive_name`
// itself, so there is no moment in which a name of the run's own could be
// left behind; an earlier archive is replaced through a fresh name, renamed
// over it by the caller.
bool name_unnamed_file(unfinished_archive& archive)
{
    const int descriptor = archive.descriptor;
    const auto link_to = [descriptor](const char* name) {
        return link_unnamed_file(descriptor, name);
    };
    if (take_name(archive, archive_name, link_to))
        return true;
    if (errno != EEXIST || folder_keeps_every_name())
        return false;
    return take_fresh_name(archive, link_to);
}

} // namespace

bool remove_unfinished_archive_on_interruption()
{
    for (int signal_number : terminating_signals)
        if (!install_removal_handler(signal_number))
            return false;
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        if (!install_removal_handler(signal_number))
            return false;
    return true;
}

unfinished_archive* create_unfinished_archive()
{
    const int descriptor = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor != -1 && can_be_named_later(descriptor)) {
        the_archive.descriptor = descriptor;
        return &the_archive;
    }
    if (descriptor != -1)
        close(descriptor);
    else if (!unnamed_files_unsupported(errno))
        return nullptr;
    return create_named_file();
}

bool put_archive_in_place(unfinished_archive& archive)
{
    // Without the sync, a crash soon after the rename can leave an empty
    // archive where the earlier one was.
    if (fsync(archive.descriptor) != 0)
        return false;
    if (!named_file_is_ours && !name_unnamed_file(archive))
        return false;
    const bool closed = close(archive.descriptor) == 0;
    archive.descriptor = -1;
    if (!closed)
        return false;

    // A first archive has its final name already.
    const sigset_t previous = block_terminating_signals();
    const bool in_place =
        std::strcmp(archive.name, archive_name) == 0 || rename(archive.name, archive_name) == 0;
    if (in_place)
        named_file_is_ours = 0;
    restore_signal_mask(previous);

    if (in_place)
        sync_current_folder();
    return in_place;
}

void discard_unfinished_archive(unfinished_archive& archive)
{
    if (archive.descriptor != -1) {
        close(archive.descriptor);
        archive.descriptor = -1;
    }
    const sigset_t previous = block_terminating_signals();
    if (named_file_is_ours) {
        unlink(archive.name);
        named_file_is_ours = 0;
    }
    restore_signal_mask(previous);
}
