#include "system_error.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <windows.h>

system_error_code last_system_error()
{
    return GetLastError();
}

bool name_taken(const step_result& made)
{
    return !made.done && (made.error == ERROR_FILE_EXISTS || made.error == ERROR_ALREADY_EXISTS);
}

namespace {

// The system's message in the user's language, without its line end.
std::wstring system_message(system_error_code error)
{
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message = length != 0 ? std::wstring(buffer, length)
                                       : L"System error " + std::to_wstring(error) + L".";
    // (void): frees what FormatMessageW allocated, or nothing; it cannot
    // fail for either.
    (void)LocalFree(buffer);
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    return message;
}

} // namespace

// A console shows text in its output code page, not the ANSI one in which
// the C runtime would write it, so the console gets the message as wide
// text; a pipe or a file gets it in the console's code page, which is what
// whoever reads it with the console expects.
void write_system_reason(system_error_code error)
{
    if (error == no_system_error)
        return;
    const std::wstring line = L"Reason: " + system_message(error);
    std::cerr.flush();
    // (void): a console that cannot be written to has nowhere to be told.
    (void)std::fflush(stderr);

    const HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD console_mode = 0;
    if (GetConsoleMode(standard_error, &console_mode)) {
        const std::wstring console_line = line + L"\r\n";
        DWORD written = 0;
        // (void): as above.
        (void)WriteConsoleW(standard_error, console_line.data(),
                            static_cast<DWORD>(console_line.size()), &written, nullptr);
        return;
    }
    UINT code_page = GetConsoleOutputCP();
    if (code_page == 0)
        code_page = GetOEMCP();
    const int size = WideCharToMultiByte(code_page, 0, line.data(), static_cast<int>(line.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    // (void): the same conversion, into a buffer of the size it asked for.
    if (size > 0)
        (void)WideCharToMultiByte(code_page, 0, line.data(), static_cast<int>(line.size()),
                                  narrow.data(), size, nullptr, nullptr);
    // Standard error is in text mode: the line end becomes CR LF. One
    // insertion, flushed at once: the line is one write.
    std::cerr << narrow + '\n' << std::flush;
}
