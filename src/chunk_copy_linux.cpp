// On Linux the kernel copies each chunk into the archive where it can
// (copy_file_range); the rest goes through the program in blocks.
#include "chunk_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unfinished_archive_linux.h"

struct chunk_file {
    int descriptor = -1;
    // Which file it is, taken when it is opened; when it cannot be, why:
    // the chunk is then not copied, since it cannot be told from the
    // archive, and the copy stops with that reason as a read error.
    system_error_code identity_error = no_system_error;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

constexpr std::size_t copy_block_size = std::size_t {64} * 1024;
char copy_buffer[copy_block_size];

step_result write_all(int descriptor, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(descriptor, bytes, size);
        if (written == -1) {
            if (errno == EINTR)
                continue;
            return step_failed(last_system_error());
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return step_done();
}

// The same-file check. A chunk that is the archive being written would be
// read while it grows, and the archive would come out wrong. Two ways lead
// there: a chunk set up before the run as a link into /proc/self/fd (a
// script that hands chunks over by descriptor, with one number wrong),
// which the run's own open follows to the archive's descriptor; and a
// chunk that another program links to the run's fresh name while the run
// works. Both are refused, whatever path leads there in this folder or a
// bind mount of it; a view of the folder that shows other device numbers
// (a network mount of it) is not told apart. Both identities were taken
// once, from descriptors no cache can make stale: the archive's when the
// run made it (a run that cannot take it stops before any chunk), the
// chunk's when it was opened. A chunk whose identity is not known proves
// nothing and is not copied. Done when the chunk is another file; not
// done, with the system's code, when its identity is not known, or with
// no_system_error when it is the archive.
step_result check_other_file(const chunk_file& chunk, const unfinished_archive& archive)
{
    if (chunk.identity_error != no_system_error)
        return step_failed(chunk.identity_error);
    const bool same = chunk.device == archive.device && chunk.inode == archive.inode;
    return same ? step_failed(no_system_error) : step_done();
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

void copy_in_blocks(int chunk, int archive, long long byte_count, copy_result& result)
{
    while (result.bytes_copied < byte_count) {
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<long long>(copy_block_size, byte_count - result.bytes_copied));
        const ssize_t got = read(chunk, copy_buffer, wanted);
        if (got == -1) {
            if (errno == EINTR)
                continue;
            result.error = last_system_error();
            result.outcome = copy_outcome::read_failed;
            return;
        }
        if (got == 0) {
            result.outcome = copy_outcome::chunk_ended;
            return;
        }
        const step_result written = write_all(archive, copy_buffer, static_cast<std::size_t>(got));
        if (!written.done) {
            result.error = written.error;
            result.outcome = copy_outcome::write_failed;
            return;
        }
        result.bytes_copied += got;
    }
}

} // namespace

step_result open_chunk(const char* name, open_chunk_file& chunk)
{
    const int descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor == -1)
        return step_failed(errno == ENOENT ? no_system_error : last_system_error());
    struct stat status {};
    const system_error_code identity_error =
        fstat(descriptor, &status) == 0 ? no_system_error : last_system_error();
    // A directory opens like a file on Linux and only fails on the first read.
    if (S_ISDIR(status.st_mode)) {
        // (void): opened for reading only; nothing of it is lost.
        (void)close(descriptor);
        return step_failed(EISDIR);
    }
    chunk.reset(new chunk_file {descriptor, identity_error, status.st_dev, status.st_ino});
    return step_done();
}

copy_result copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count)
{
    const int chunk_descriptor = chunk.descriptor;
    copy_result result;
    const step_result other_file = check_other_file(chunk, archive);
    if (!other_file.done) {
        result.error = other_file.error;
        result.outcome = copy_outcome::read_failed;
        return result;
    }

    result.bytes_copied = copy_in_kernel(chunk_descriptor, archive.descriptor, byte_count);
    copy_in_blocks(chunk_descriptor, archive.descriptor, byte_count, result);
    // Has the disk start on this chunk's bytes while the next ones are
    // copied (the whole file is named: earlier bytes are written or on their
    // way already); the final fsync still decides whether they are on it,
    // so this one's result is not looked at: (void).
    if (result.outcome == copy_outcome::complete)
        (void)sync_file_range(archive.descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    return result;
}

void chunk_file_closer::operator()(chunk_file* chunk) const
{
    // (void): opened for reading only; nothing of it is lost.
    (void)close(chunk->descriptor);
    delete chunk;
}
