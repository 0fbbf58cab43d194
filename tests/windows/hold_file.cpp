// Test helper for the Windows build: holds a file open the way indexers,
// virus scanners and viewers do (reading, sharing reads and writes but not
// deletion) until a line arrives on standard input.
//
//   hold_file.exe NAME    prints "held" or "refused <error code>"
#include <cstdio>

#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: hold_file NAME\n", stderr);
        return 2;
    }
    const HANDLE handle = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
