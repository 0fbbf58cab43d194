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
    // Which file it is, taken when it is opened.
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

chunk_file the_chunk;

constexpr std::size_t copy_block_size = std::size_t {64} * 1024;
char copy_buffer[copy_block_size];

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

// A chunk that leads back to the archive being written (a link to its
// descriptor under /proc, or to its name) would be read while it grows.
// Both identities were taken once: the archive's when the run made it, the
// chunk's when it was opened (a chunk whose identity cannot be taken is
// not opened). An archive whose identity is not known cannot be told
// apart, and so counts as the chunk; the run never copies without it.
bool is_archive(const chunk_file& chunk, const unfinished_archive& archive)
{
    return !archive.identity_known ||
           (chunk.device == archive.device && chunk.inode == archive.inode);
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
        if (!write_all(archive, copy_buffer, static_cast<std::size_t>(got))) {
            result.error = last_system_error();
            result.outcome = copy_outcome::write_failed;
            return;
        }
        result.bytes_copied += got;
    }
}

} // namespace

chunk_file* open_chunk(const char* name, system_error_code& error)
{
    const int descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor == -1) {
        error = errno == ENOENT ? no_system_error : last_system_error();
        return nullptr;
    }
    // A directory opens like a file on Linux and only fails on the first read.
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : last_system_error();
        // (void): opened for reading only; nothing of it is lost.
        (void)close(descriptor);
        return nullptr;
    }
    the_chunk.descriptor = descriptor;
    the_chunk.device = status.st_dev;
    the_chunk.inode = status.st_ino;
    return &the_chunk;
}

copy_result copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count)
{
    const int chunk_descriptor = chunk.descriptor;
    copy_result result;
    if (is_archive(chunk, archive)) {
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

void close_chunk(chunk_file& chunk)
{
    // (void): opened for reading only; nothing of it is lost.
    (void)close(chunk.descriptor);
    chunk.descriptor = -1;
}
