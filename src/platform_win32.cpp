// The platform layer on Windows (see platform.h).
#include "platform.h"

#include <cstring>

#include <windows.h>

#include "chunk_list.h"

struct unfinished_archive {
    HANDLE handle = INVALID_HANDLE_VALUE;
    char name[unfinished_archive_name_size] = "";
};

namespace {

// There is one unfinished archive per run; the console control handler,
// which runs on a thread of its own, needs to find it.
unfinished_archive the_archive;

// Guards the_archive.name and archive_is_ours between the main thread and
// the console control handler.
CRITICAL_SECTION archive_lock;

// True exactly while a file of the archive's name exists and is this run's.
bool archive_is_ours = false;

// Ctrl+C, Ctrl+Break, a closed console window, logoff or shutdown: the
// unfinished archive goes, then the run ends with the status of an
// interrupted console program, as the system's own handler would end it
// (wine's ends it with 0, which reads as success). The file was opened with
// FILE_SHARE_DELETE, so it can be deleted while the main thread still holds
// it open.
BOOL WINAPI remove_archive_and_end(DWORD)
{
    EnterCriticalSection(&archive_lock);
    if (archive_is_ours) {
        DeleteFileA(the_archive.name);
        archive_is_ours = false;
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace

bool prepare_process()
{
    InitializeCriticalSection(&archive_lock);
    return SetConsoleCtrlHandler(remove_archive_and_end, TRUE) != 0;
}

unfinished_archive* create_unfinished_archive()
{
    const unsigned long process_id = GetCurrentProcessId();
    for (int attempt = 0; attempt < unfinished_archive_name_attempts; ++attempt) {
        char name[unfinished_archive_name_size];
        format_unfinished_archive_name(name, process_id, attempt);

        EnterCriticalSection(&archive_lock);
        // CREATE_NEW: fails on any existing name, a link included, which is
        // then neither followed nor touched.
        const HANDLE handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD create_error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) {
            std::memcpy(the_archive.name, name, sizeof name);
            the_archive.handle = handle;
            archive_is_ours = true;
        }
        LeaveCriticalSection(&archive_lock);

        if (handle != INVALID_HANDLE_VALUE)
            return &the_archive;
        if (create_error != ERROR_FILE_EXISTS && create_error != ERROR_ALREADY_EXISTS)
            return nullptr;
    }
    return nullptr;
}

bool write_unfinished_archive(unfinished_archive& archive, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(archive.handle, bytes, wanted, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

bool finish_unfinished_archive(unfinished_archive& archive)
{
    // Without the flush, a crash soon after the rename can leave an empty
    // archive where the earlier one was.
    const bool flushed = FlushFileBuffers(archive.handle) != 0;
    const bool closed = CloseHandle(archive.handle) != 0;
    archive.handle = INVALID_HANDLE_VALUE;
    if (!flushed || !closed)
        return false;

    EnterCriticalSection(&archive_lock);
    const bool renamed = MoveFileExA(archive.name, archive_name,
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (renamed)
        archive_is_ours = false;
    LeaveCriticalSection(&archive_lock);
    return renamed;
}

void discard_unfinished_archive(unfinished_archive& archive)
{
    if (archive.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(archive.handle);
        archive.handle = INVALID_HANDLE_VALUE;
    }
    EnterCriticalSection(&archive_lock);
    if (archive_is_ours) {
        DeleteFileA(archive.name);
        archive_is_ours = false;
    }
    LeaveCriticalSection(&archive_lock);
}
