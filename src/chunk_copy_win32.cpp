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
        if (!WriteFile(handle, bytes, size, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// A chunk that leads back to the archive being written would be read while
// it grows. Windows refuses to open the archive, which is shared with no
// one, so this matters only on a share that does not keep sharing modes.
bool is_same_file(HANDLE first, HANDLE second)
{
    BY_HANDLE_FILE_INFORMATION first_info {};
    BY_HANDLE_FILE_INFORMATION second_info {};
    return GetFileInformationByHandle(first, &first_info) &&
           GetFileInformationByHandle(second, &second_info) &&
           first_info.dwVolumeSerialNumber == second_info.dwVolumeSerialNumber &&
           first_info.nFileIndexHigh == second_info.nFileIndexHigh &&
           first_info.nFileIndexLow == second_info.nFileIndexLow;
}

} // namespace

chunk_file* open_chunk(const char* name)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    the_chunk.handle = handle;
    return &the_chunk;
}

copy_outcome copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count,
                        long long& bytes_copied)
{
    const HANDLE chunk_handle = chunk.handle;
    bytes_copied = 0;
    if (is_same_file(chunk_handle, archive.handle))
        return copy_outcome::read_failed;

    while (bytes_copied < byte_count) {
        const DWORD wanted =
            static_cast<DWORD>(std::min<long long>(copy_block_size, byte_count - bytes_copied));
        DWORD got = 0;
        if (!ReadFile(chunk_handle, copy_buffer, wanted, &got, nullptr)) {
            // A pipe reports its end as an error.
            if (GetLastError() == ERROR_BROKEN_PIPE)
                return copy_outcome::chunk_ended;
            return copy_outcome::read_failed;
        }
        if (got == 0)
            return copy_outcome::chunk_ended;
        if (!write_all(archive.handle, copy_buffer, got))
            return copy_outcome::write_failed;
        bytes_copied += got;
    }
    return copy_outcome::complete;
}

void close_chunk(chunk_file& chunk)
{
    CloseHandle(chunk.handle);
    chunk.handle = INVALID_HANDLE_VALUE;
}
