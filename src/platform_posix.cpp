// The platform layer on Linux (see platform.h).
//
// The unfinished archive is an unnamed file (O_TMPFILE): no other run, link
// or user can meet it, and the kernel frees it however the process ends,
// kill -9 and crashes included. Once complete and synced it is linked to a
// fresh name and renamed over the archive at once. Where the file system
// cannot make unnamed files, it is a named file created exclusively, which
// a handler removes when a signal ends the run.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chunk_list.h"

struct unfinished_archive {
    int descriptor = -1;
    // Its name while it has one (see archive_is_ours).
    char name[unfinished_archive_name_size] = "";
};

namespace {

// There is one unfinished archive per run; the signal handler needs to find it.
unfinished_archive the_archive;

// Set exactly while a file of the archive's name exists and is this run's:
// the handler removes it then and only then. While the archive is open and
// this is clear, the archive is an unnamed file. Changed with the
// terminating signals blocked, so the handler never sees a half-made change.
volatile std::sig_atomic_t archive_is_ours = 0;

// Every signal whose default action ends the process and that can be
// caught, but for the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT), after which nothing can be trusted to run. SIGPIPE and
// SIGXFSZ are ignored instead (see prepare_process); the real-time signals
// are added where the set is made.
constexpr int terminating_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM,
                                       SIGUSR1, SIGUSR2,   SIGALRM, SIGVTALRM,
                                       SIGPROF, SIGXCPU,   SIGPOLL, SIGSTKFLT,
                                       SIGPWR};

// Copies go through user space in blocks of this size where the kernel
// cannot copy a chunk itself.
constexpr std::size_t copy_block_size = 64 * 1024;
char copy_buffer[copy_block_size];

sigset_t terminating_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : terminating_signals)
        sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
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

// Runs inside a signal handler: only async-signal-safe calls.
extern "C" void remove_archive_and_end(int signal_number)
{
    if (archive_is_ours) {
        archive_is_ours = 0;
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

void handle_terminating_signal(int signal_number, const struct sigaction& action)
{
    // A signal ignored by whoever started the run (nohup) stays ignored.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    sigaction(signal_number, &action, nullptr);
}

// A closed descriptor 0, 1 or 2 would be the next one handed out, to the
// archive: the console lines would then be written into it.
bool open_closed_standard_streams()
{
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY) != descriptor)
            return false;
    }
    return true;
}

// Makes the rename itself durable. Not every file system can sync a folder,
// and the archive is in place by then either way, so the outcome is not
// examined.
void sync_current_folder()
{
    const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1)
        return;
    fsync(folder);
    close(folder);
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
    return tag == 0 ? 1 : tag;
}

void proc_fd_path(char (&path)[32], int descriptor)
{
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
}

// Gives the file behind `descriptor` the name `name`, which must not exist:
// through /proc, which needs no privilege, or else directly (AT_EMPTY_PATH,
// which needs CAP_DAC_READ_SEARCH). Returns 0, or -1 with errno set.
int link_descriptor(int descriptor, const char* name)
{
    char path[32];
    proc_fd_path(path, descriptor);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno == EEXIST)
        return -1;
    return linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH);
}

// Both ways of making the archive's file in a fresh name of the run's own:
// exclusive creation, or a link to the finished unnamed file. `make` returns
// a descriptor for creation, 0 for a link, and -1 with errno set on failure.
// Returns the result of the first `make` that does not meet a taken name;
// on success the name is the run's, for the signal handler to remove.
template <typename make_file>
int make_in_fresh_name(unfinished_archive& archive, make_file make)
{
    const unsigned long process_id = static_cast<unsigned long>(getpid());
    for (int attempt = 0; attempt < unfinished_archive_name_attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        format_unfinished_archive_name(name, process_id, random_name_tag());

        const sigset_t previous = block_terminating_signals();
        const int result = make(name);
        const int make_error = errno;
        if (result != -1) {
            std::memcpy(archive.name, name, sizeof name);
            archive_is_ours = 1;
        }
        restore_signal_mask(previous);

        if (result != -1 || make_error != EEXIST)
            return result;
    }
    errno = EEXIST;
    return -1;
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

bool write_all(int descriptor, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(descriptor, bytes, size);
        if (written == -1) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Has the kernel copy as much as it can. Stops at the first refusal, error
// or end of the chunk, leaving the rest, and telling what went wrong, to
// the copy through user space.
long long copy_in_kernel(int chunk, int archive, long long byte_count)
{
    long long copied = 0;
    while (copied < byte_count) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<long long>(byte_count - copied, 1 << 30));
        const ssize_t got = copy_file_range(chunk, nullptr, archive, nullptr, wanted, 0);
        if (got == -1 && errno == EINTR)
            continue;
        // An end reported by the kernel is confirmed by a plain read: some
        // files (in /proc, say) show a size of 0 to the kernel's copy.
        if (got <= 0)
            break;
        copied += got;
    }
    return copied;
}

copy_outcome copy_in_blocks(int chunk, int archive, long long byte_count, long long& copied)
{
    while (copied < byte_count) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<long long>(copy_block_size, byte_count - copied));
        const ssize_t got = read(chunk, copy_buffer, wanted);
        if (got == -1) {
            if (errno == EINTR)
                continue;
            return copy_outcome::read_failed;
        }
        if (got == 0)
            return copy_outcome::chunk_ended;
        if (!write_all(archive, copy_buffer, static_cast<std::size_t>(got)))
            return copy_outcome::write_failed;
        copied += got;
    }
    return copy_outcome::complete;
}

} // namespace

bool prepare_process()
{
    if (!open_closed_standard_streams())
        return false;

    // A reader that goes away, or a file size limit, would otherwise end the
    // run at once; ignored, they make the failing write report an error.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction action {};
    action.sa_handler = remove_archive_and_end;
    action.sa_mask = terminating_set();
    for (int signal_number : terminating_signals)
        handle_terminating_signal(signal_number, action);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        handle_terminating_signal(signal_number, action);
    return true;
}

unfinished_archive* create_unfinished_archive()
{
    const int descriptor = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor != -1 && can_be_named_later(descriptor)) {
        the_archive.descriptor = descriptor;
        return &the_archive;
    }
    // Where the unnamed file could not be named later, or cannot be made,
    // a named file is the fallback; any other error is the run's end.
    if (descriptor != -1)
        close(descriptor);
    else if (!unnamed_files_unsupported(errno))
        return nullptr;

    // O_EXCL: fails on any existing name, a symbolic link included, which
    // is then neither followed nor touched.
    the_archive.descriptor = make_in_fresh_name(the_archive, [](const char* name) {
        return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    });
    return the_archive.descriptor == -1 ? nullptr : &the_archive;
}

bool open_chunk(chunk_file& chunk, const char* name)
{
    const int descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor == -1)
        return false;
    // A directory opens like a file on Linux and only fails on the first read.
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(descriptor);
        return false;
    }
    chunk.handle = descriptor;
    return true;
}

copy_outcome copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count,
                        long long& bytes_copied)
{
    const int chunk_descriptor = static_cast<int>(chunk.handle);
    bytes_copied = copy_in_kernel(chunk_descriptor, archive.descriptor, byte_count);
    const copy_outcome outcome =
        copy_in_blocks(chunk_descriptor, archive.descriptor, byte_count, bytes_copied);
    // Has the disk start on this chunk's bytes while the next ones are
    // copied (the whole file is named: earlier bytes are written or on their
    // way already); the final fsync still decides whether they are on it.
    if (outcome == copy_outcome::complete)
        sync_file_range(archive.descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    return outcome;
}

void close_chunk(chunk_file& chunk)
{
    close(static_cast<int>(chunk.handle));
    chunk.handle = -1;
}

bool finish_unfinished_archive(unfinished_archive& archive)
{
    // Without the sync, a crash soon after the rename can leave an empty
    // archive where the earlier one was.
    if (fsync(archive.descriptor) != 0)
        return false;
    // An unnamed file gets its name only now that it is complete.
    const int descriptor = archive.descriptor;
    if (!archive_is_ours && make_in_fresh_name(archive, [descriptor](const char* name) {
            return link_descriptor(descriptor, name);
        }) == -1)
        return false;
    const bool closed = close(archive.descriptor) == 0;
    archive.descriptor = -1;
    if (!closed)
        return false;

    const sigset_t previous = block_terminating_signals();
    const bool renamed = rename(archive.name, archive_name) == 0;
    if (renamed)
        archive_is_ours = 0;
    restore_signal_mask(previous);

    if (renamed)
        sync_current_folder();
    return renamed;
}

void discard_unfinished_archive(unfinished_archive& archive)
{
    if (archive.descriptor != -1) {
        close(archive.descriptor);
        archive.descriptor = -1;
    }
    const sigset_t previous = block_terminating_signals();
    if (archive_is_ours) {
        unlink(archive.name);
        archive_is_ours = 0;
    }
    restore_signal_mask(previous);
}
