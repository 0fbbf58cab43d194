// On Windows the chunks are copied through the program in blocks.
#include "chunk_copy.h"

#include <algorithm>

#include <windows.h>

#include "unfinished_archive_win32.h"

struct chunk_file {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

chunk_file the_chunk;

// Larger blocks were measured to be slower.
constexpr DWORD copy_block_size = 64 * 1024;
char copy_buffer[copy_block_size];

bool write_all(HANDLE handle, const char* bytes, DWORD size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes, size, &written, nullptr))
            return false;
        if (written == 0) {
            // Nothing written, yet no error: the device gave up.
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

// A chunk that leads back to the archive being written would be read while
// it grows. Windows refuses to open the archive, which is shared with no
// one, so this matters only on a share that keeps no sharing modes. Such a
// chunk has the archive's size at this moment: only a chunk of that very
// size is asked which file it is (GetFileInformationByHandle, the one call
// from Vista on that tells a file's volume and number), and compared with
// the identity the archive was given when the run made it. A file's size
// is one quick query, also under wine, where the volume is a round trip to
// another process.
bool is_archive(HANDLE chunk, const unfinished_archive& archive)
{
    LARGE_INTEGER chunk_size {};
    LARGE_INTEGER archive_size {};
    if (GetFileSizeEx(chunk, &chunk_size) && GetFileSizeEx(archive.handle, &archive_size) &&
        chunk_size.QuadPart != archive_size.QuadPart)
        return false;
    file_identity identity;
    return archive.identity_known && identify_file(chunk, identity) &&
           identity.volume == archive.identity.volume &&
           identity.index_high == archive.identity.index_high &&
           identity.index_low == archive.identity.index_low;
}

} // namespace

chunk_file* open_chunk(const char* name, system_error_code& error)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_system_error();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            error = no_system_error;
        return nullptr;
    }
    the_chunk.handle = handle;
    return &the_chunk;
}

copy_result copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count)
{
    const HANDLE chunk_handle = chunk.handle;
    copy_result result;
    if (is_archive(chunk_handle, archive)) {
        result.outcome = copy_outcome::read_failed;
        return result;
    }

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
        if (!write_all(archive.handle, copy_buffer, got)) {
            result.error = last_system_error();
            result.outcome = copy_outcome::write_failed;
            return result;
        }
        result.bytes_copied += got;
    }
    return result;
}

void close_chunk(chunk_file& chunk)
{
    CloseHandle(chunk.handle);
    chunk.handle = INVALID_HANDLE_VALUE;
}
