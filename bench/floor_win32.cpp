// The least a Windows program can do to join the chunks as safely as
// quorvane-join does, for bench/run to time the join against under wine:
// the same file work with the same safety steps (a new file shared with no
// one, marked for deletion at once, its full size reserved; each chunk
// opened and copied in 64 KiB blocks; the file flushed, unmarked and renamed
// over Quorvane.rar through its handle), and nothing else: no console
// lines, no look at what a chunk is.
//
//   floor            joins the chunks in the current folder
//   floor --nothing  ends at once: what starting a program costs
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <windows.h>

#include "chunk_list.h"

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "floor: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

bool set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void* information, DWORD size)
{
    return SetFileInformationByHandle(file, kind, information, size) != 0;
}

bool rename_to_archive(HANDLE file)
{
    WCHAR wide_name[sizeof archive_name - 1];
    for (std::size_t i = 0; i < sizeof wide_name / sizeof wide_name[0]; ++i)
        wide_name[i] = static_cast<WCHAR>(archive_name[i]);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + sizeof wide_name);
    auto* rename_info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename_info->ReplaceIfExists = TRUE;
    rename_info->FileNameLength = sizeof wide_name;
    std::memcpy(rename_info->FileName, wide_name, sizeof wide_name);
    return set_information(file, FileRenameInfo, buffer.data(), static_cast<DWORD>(buffer.size()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--nothing") == 0)
        return 0;
    const HANDLE archive = CreateFileA("Quorvane.rar.floor.part", GENERIC_WRITE | DELETE, 0,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    FILE_DISPOSITION_INFO marked {TRUE};
    if (archive == INVALID_HANDLE_VALUE ||
        !set_information(archive, FileDispositionInfo, &marked, sizeof marked))
        return fail("creating the archive");
    FILE_ALLOCATION_INFO allocation {};
    allocation.AllocationSize.QuadPart = complete_archive_size();
    set_information(archive, FileAllocationInfo, &allocation, sizeof allocation);

    static char block[64 * 1024];
    for (const chunk_entry& entry : chunk_list) {
        const HANDLE chunk =
            CreateFileA(entry.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (chunk == INVALID_HANDLE_VALUE)
            return fail(entry.name);
        for (long long left = chunk_byte_count(entry.offset); left > 0;) {
            const DWORD wanted = static_cast<DWORD>(std::min<long long>(left, sizeof block));
            DWORD got = 0;
            DWORD written = 0;
            if (!ReadFile(chunk, block, wanted, &got, nullptr) || got == 0 ||
                !WriteFile(archive, block, got, &written, nullptr) || written != got)
                return fail(entry.name);
            left -= got;
        }
        CloseHandle(chunk);
    }

    FILE_DISPOSITION_INFO unmarked {FALSE};
    if (!FlushFileBuffers(archive) ||
        !set_information(archive, FileDispositionInfo, &unmarked, sizeof unmarked) ||
        !rename_to_archive(archive))
        return fail("putting the archive in place");
    CloseHandle(archive);
    return 0;
}
