// Test helper for the Windows build: holds a file open the way indexers,
// virus scanners and viewers do (reading, sharing reads and writes but not
// deletion), or, with --exclusive, sharing nothing, until a line arrives on
// standard input.
//
//   hold_file.exe [--exclusive] NAME    prints "held" or "refused <error code>"
#include <cstdio>
#include <cstring>

#include <windows.h>

int main(int argc, char** argv)
{
    const bool exclusive = argc == 3 && std::strcmp(argv[1], "--exclusive") == 0;
    if (argc != 2 && !exclusive) {
        std::fputs("usage: hold_file [--exclusive] NAME\n", stderr);
        return 2;
    }
    const DWORD sharing = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE handle = CreateFileA(argv[argc - 1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        std::printf("refused %lu\n", GetLastError());
        return 0;
    }
    std::puts("held");
    std::fflush(stdout);
    std::getchar();
    CloseHandle(handle);
    return 0;
}
