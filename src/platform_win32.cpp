// The platform layer on Windows (see platform.h).
//
// The unfinished archive is marked for deletion as soon as it is created:
// the system removes it when its last handle closes, whatever ends the
// process (End task and TerminateProcess included), and no other program
// can open it meanwhile. Once complete, it is flushed, unmarked and renamed
// over the archive through the same handle.
#include "platform.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include <windows.h>

#include "chunk_list.h"

struct unfinished_archive {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

// There is one unfinished archive per run.
unfinished_archive the_archive;

// Held while the archive is briefly unmarked for its rename, so that the
// console control handler, which runs on a thread of its own, never ends the
// process in that moment.
CRITICAL_SECTION archive_lock;

// Larger blocks were measured to be slower.
constexpr DWORD copy_block_size = 64 * 1024;
char copy_buffer[copy_block_size];

// Another program (an indexer, a virus scanner, a viewer) may hold the
// earlier archive open for a moment; the rename is tried again meanwhile.
constexpr int rename_attempts = 20;
constexpr DWORD rename_retry_delay_ms = 100;

// Ctrl+C, Ctrl+Break, a closed console window, logoff or shutdown end the
// run with the status of an interrupted console program, as the system's
// own handler would (wine's ends it with 0, which reads as success). The
// system then removes the unfinished archive with its handle.
BOOL WINAPI end_interrupted_run(DWORD)
{
    EnterCriticalSection(&archive_lock);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool mark_for_deletion(HANDLE handle, bool marked)
{
    FILE_DISPOSITION_INFO disposition {};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Tells the file system the archive's final size at once, so that it need
// not extend the file block by block. Only a hint: not examined.
void reserve_complete_size(HANDLE handle)
{
    FILE_ALLOCATION_INFO allocation {};
    allocation.AllocationSize.QuadPart = complete_archive_size();
    SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation);
}

// Renames the file behind `handle` to `archive_name` in its own folder,
// replacing an earlier archive.
bool rename_to_archive(HANDLE handle)
{
    // The name is plain ASCII, so each character widens as it is.
    constexpr std::size_t name_length = sizeof archive_name - 1;
    WCHAR wide_name[name_length];
    std::copy(archive_name, archive_name + name_length, wide_name);

    // The name follows the fixed part of the structure; the buffer is as
    // large as Windows' own examples make it.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + sizeof wide_name);
    FILE_RENAME_INFO rename {};
    rename.ReplaceIfExists = TRUE;
    rename.RootDirectory = nullptr;
    rename.FileNameLength = sizeof wide_name;
    std::memcpy(buffer.data(), &rename, offsetof(FILE_RENAME_INFO, FileName));
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), wide_name, sizeof wide_name);
    return SetFileInformationByHandle(handle, FileRenameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size())) != 0;
}

bool held_by_another_program(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// The archive is unmarked only for the rename, under the lock; whenever the
// lock is free and the archive is not in place, it is marked.
bool unmark_and_rename(HANDLE handle)
{
    for (int attempt = 1;; ++attempt) {
        EnterCriticalSection(&archive_lock);
        bool renamed = mark_for_deletion(handle, false) && rename_to_archive(handle);
        const DWORD error = GetLastError();
        if (!renamed)
            mark_for_deletion(handle, true);
        LeaveCriticalSection(&archive_lock);

        if (renamed)
            return true;
        if (attempt == rename_attempts || !held_by_another_program(error))
            return false;
        Sleep(rename_retry_delay_ms);
    }
}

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

} // namespace

bool prepare_process()
{
    InitializeCriticalSection(&archive_lock);
    return SetConsoleCtrlHandler(end_interrupted_run, TRUE) != 0;
}

unfinished_archive* create_unfinished_archive()
{
    const unsigned long process_id = GetCurrentProcessId();
    for (int attempt = 0; attempt < unfinished_archive_name_attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        format_unfinished_archive_name(name, process_id, static_cast<unsigned long>(attempt));

        // CREATE_NEW: fails on any existing name, a link included, which is
        // then neither followed nor touched. Shared with no one.
        const HANDLE handle = CreateFileA(name, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            return nullptr;
        }
        if (!mark_for_deletion(handle, true)) {
            // Without the mark, an ended run could leave it behind.
            CloseHandle(handle);
            DeleteFileA(name);
            return nullptr;
        }
        reserve_complete_size(handle);
        the_archive.handle = handle;
        return &the_archive;
    }
    return nullptr;
}

bool open_chunk(chunk_file& chunk, const char* name)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    chunk.handle = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

copy_outcome copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count,
                        long long& bytes_copied)
{
    const HANDLE chunk_handle = reinterpret_cast<HANDLE>(chunk.handle);
    bytes_copied = 0;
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
    CloseHandle(reinterpret_cast<HANDLE>(chunk.handle));
    chunk.handle = -1;
}

bool finish_unfinished_archive(unfinished_archive& archive)
{
    // Without the flush, a crash soon after the rename can leave an empty
    // archive where the earlier one was.
    if (!FlushFileBuffers(archive.handle) || !unmark_and_rename(archive.handle))
        return false;
    const bool closed = CloseHandle(archive.handle) != 0;
    archive.handle = INVALID_HANDLE_VALUE;
    return closed;
}

void discard_unfinished_archive(unfinished_archive& archive)
{
    // Still marked for deletion: closing the last handle removes it.
    if (archive.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(archive.handle);
        archive.handle = INVALID_HANDLE_VALUE;
    }
}
