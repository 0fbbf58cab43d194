// The run's own file on Windows, through its handles. Unmarked and closed,
// the file is under its name unheld, through the wait for Enter too, and
// another program may put a file of its own there (a sync tool that brings
// in another machine's file of that name). So a removal by name opens the
// name, sharing all, without following a link, compares the file's
// identity on that handle with the one taken when the run made it, and
// marks that same handle for deletion: no other file can take the name
// between the look and the removal. A file that is not the run's is left
// where it is, and the run's own counts as gone; where the run's file was
// never identified, nothing is removed by name, and the file is named to
// the user.
#include "own_file_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "chunk_list.h"

namespace {

ULONGLONG file_index_of(const BY_HANDLE_FILE_INFORMATION& information)
{
    return (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
}

// Sets `own` to whether `handle` is on the file the run made. Not done
// when that cannot be told.
step_result is_own_file(const unfinished_archive& archive, HANDLE handle, bool& own)
{
    BY_HANDLE_FILE_INFORMATION information {};
    if (!archive.identity_known)
        return step_failed(no_system_error);
    if (!GetFileInformationByHandle(handle, &information))
        return step_failed(last_system_error());
    own = information.dwVolumeSerialNumber == archive.volume_serial &&
          file_index_of(information) == archive.file_index;
    return step_done();
}

} // namespace

step_result mark_for_deletion(HANDLE handle, bool marked)
{
    FILE_DISPOSITION_INFO disposition {};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    if (!SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
        return step_failed(last_system_error());
    return step_done();
}

step_result mark_even_if_read_only(HANDLE handle)
{
    const step_result marked = mark_for_deletion(handle, true);
    if (marked.done)
        return marked;
    FILE_BASIC_INFO basic {};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic))
        return step_failed(last_system_error());
    return mark_for_deletion(handle, true);
}

step_result take_identity(unfinished_archive& archive, HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information {};
    archive.identity_known = GetFileInformationByHandle(handle, &information) != 0;
    if (!archive.identity_known)
        return step_failed(last_system_error());
    archive.volume_serial = information.dwVolumeSerialNumber;
    archive.file_index = file_index_of(information);
    return step_done();
}

step_result remove_own_file(const unfinished_archive& archive, const char* name)
{
    const HANDLE handle =
        CreateFileA(name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const system_error_code error = last_system_error();
        return error == ERROR_FILE_NOT_FOUND ? step_done() : step_failed(error);
    }
    bool own = false;
    step_result removed = is_own_file(archive, handle, own);
    if (removed.done && own)
        removed = mark_even_if_read_only(handle);
    // (void): the handle is valid; marked, the file goes with it.
    (void)CloseHandle(handle);
    return removed;
}

step_result rename_to_archive(HANDLE handle)
{
    // The name is plain ASCII, so each character widens as it is.
    constexpr std::size_t name_length = sizeof archive_name - 1;
    WCHAR wide_name[name_length];
    std::copy(archive_name, archive_name + name_length, wide_name);

    // The name follows the fixed part of the structure; the buffer is as
    // large as Windows' own examples make it.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + sizeof wide_name);
    FILE_RENAME_INFO rename_info {};
    rename_info.ReplaceIfExists = TRUE;
    rename_info.RootDirectory = nullptr;
    rename_info.FileNameLength = sizeof wide_name;
    std::memcpy(buffer.data(), &rename_info, offsetof(FILE_RENAME_INFO, FileName));
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFO, FileName), wide_name, sizeof wide_name);
    if (!SetFileInformationByHandle(handle, FileRenameInfo, buffer.data(),
                                    static_cast<DWORD>(buffer.size())))
        return step_failed(last_system_error());
    return step_done();
}
