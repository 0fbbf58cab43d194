// On Windows the chunks are copied through the program in blocks.
#include "chunk_copy.h"

#include <algorithm>

#include <windows.h>

#include "unfinished_archive_win32.h"

struct chunk_file {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

// Larger blocks were measured to be slower.
constexpr DWORD copy_block_size = 64 * 1024;
char copy_buffer[copy_block_size];

step_result write_all(HANDLE handle, const char* bytes, DWORD size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, size, &written, nullptr))
            return step_failed(last_system_error());
        // Nothing written, yet no error: the device gave up.
        if (written == 0)
            return step_failed(ERROR_WRITE_FAULT);
        bytes += written;
        size -= written;
    }
    return step_done();
}

} // namespace

// A chunk that leads back to the archive being written does not open:
// the archive is shared with no one.
step_result open_chunk(const char* name, open_chunk_file& chunk)
{
    // FILE_SHARE_WRITE: a program that still has the chunk open for writing
    // (a download manager, a sync tool) would otherwise have the open fail;
    // the chunk is read as it stands, as on Linux. Without
    // FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const system_error_code error = last_system_error();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return step_failed(missing ? no_system_error : error);
    }
    chunk.reset(new chunk_file {handle});
    return step_done();
}

copy_result copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count)
{
    const HANDLE chunk_handle = chunk.handle;
    copy_result result;
    while (result.bytes_copied < byte_count) {
        const DWORD wanted = static_cast<DWORD>(
            std::min<long long>(copy_block_size, byte_count - result.bytes_copied));
        DWORD got = 0;
        if (!ReadFile(chunk_handle, copy_buffer, wanted, &got, nullptr)) {
            result.error = last_system_error();
            // A pipe reports its end as an error.
            if (result.error == ERROR_BROKEN_PIPE) {
                result.error = no_system_error;
                result.outcome = copy_outcome::chunk_ended;
            } else {
                result.outcome = copy_outcome::read_failed;
            }
            return result;
        }
        if (got == 0) {
            result.outcome = copy_outcome::chunk_ended;
            return result;
        }
        const step_result written = write_all(archive.handle, copy_buffer, got);
        if (!written.done) {
            result.error = written.error;
            result.outcome = copy_outcome::write_failed;
            return result;
        }
        result.bytes_copied += got;
    }
    return result;
}

void chunk_file_closer::operator()(chunk_file* chunk) const
{
    // (void): opened for reading only; nothing of it is lost.
    (void)CloseHandle(chunk->handle);
    delete chunk;
}
