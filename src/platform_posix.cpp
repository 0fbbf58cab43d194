// The platform layer on POSIX systems (see platform.h).
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "chunk_list.h"

struct unfinished_archive {
    int descriptor = -1;
    char name[unfinished_archive_name_size] = "";
};

namespace {

// There is one unfinished archive per run; the signal handler needs to find it.
unfinished_archive the_archive;

// Set exactly while a file of the archive's name exists and is this run's:
// the handler removes it then and only then. Changed with the interruption
// signals blocked, so the handler never sees a half-made change.
volatile std::sig_atomic_t archive_is_ours = 0;

constexpr int interruption_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interruption_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : interruption_signals)
        sigaddset(&set, signal_number);
    return set;
}

// Holds off the interruption signals; returns the mask to restore.
sigset_t block_interruptions()
{
    const sigset_t set = interruption_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &set, &previous);
    return previous;
}

void restore_interruptions(const sigset_t& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Runs inside a signal handler: only async-signal-safe calls.
extern "C" void remove_archive_and_end(int signal_number)
{
    if (archive_is_ours)
        unlink(the_archive.name);
    // End the way the signal would have ended the run, so the shell sees it.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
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

} // namespace

bool prepare_process()
{
    if (!open_closed_standard_streams())
        return false;

    // A reader that goes away, or a file size limit, would otherwise end the
    // run at once and leave the unfinished archive behind; ignored, they make
    // the failing write report an error instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction action {};
    action.sa_handler = remove_archive_and_end;
    action.sa_mask = interruption_set();
    for (int signal_number : interruption_signals) {
        // A signal ignored by whoever started the run (nohup) stays ignored.
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        sigaction(signal_number, &action, nullptr);
    }
    return true;
}

unfinished_archive* create_unfinished_archive()
{
    const unsigned long process_id = static_cast<unsigned long>(getpid());
    for (int attempt = 0; attempt < unfinished_archive_name_attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        format_unfinished_archive_name(name, process_id, attempt);

        const sigset_t previous = block_interruptions();
        // O_EXCL: fails on any existing name, a symbolic link included, which
        // is then neither followed nor touched.
        const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        const int open_error = errno;
        if (descriptor != -1) {
            std::memcpy(the_archive.name, name, sizeof name);
            the_archive.descriptor = descriptor;
            archive_is_ours = 1;
        }
        restore_interruptions(previous);

        if (descriptor != -1)
            return &the_archive;
        if (open_error != EEXIST)
            return nullptr;
    }
    return nullptr;
}

bool write_unfinished_archive(unfinished_archive& archive, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(archive.descriptor, bytes, size);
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

bool finish_unfinished_archive(unfinished_archive& archive)
{
    // Without the sync, a crash soon after the rename can leave an empty
    // archive where the earlier one was.
    const bool synced = fsync(archive.descriptor) == 0;
    const bool closed = close(archive.descriptor) == 0;
    archive.descriptor = -1;
    if (!synced || !closed)
        return false;

    const sigset_t previous = block_interruptions();
    const bool renamed = rename(archive.name, archive_name) == 0;
    if (renamed)
        archive_is_ours = 0;
    restore_interruptions(previous);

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
    const sigset_t previous = block_interruptions();
    if (archive_is_ours) {
        unlink(archive.name);
        archive_is_ours = 0;
    }
    restore_interruptions(previous);
}
