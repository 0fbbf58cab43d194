#include "system_error_linux.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <unistd.h>

system_error_code last_system_error()
{
    return static_cast<system_error_code>(errno);
}

bool name_taken(const step_result& made)
{
    return !made.done && made.error == EEXIST;
}

// strerrordesc_np is the C library's own English text, as strerror gives
// it without a locale, read from a fixed table: no formatting, no locale,
// no allocation, so a signal handler may call it.
void write_reason_line(int descriptor, system_error_code error)
{
    if (error == no_system_error)
        return;
    const char* message = strerrordesc_np(static_cast<int>(error));
    char line[160] = "Reason: ";
    std::size_t length = std::strlen(line);
    if (message == nullptr)
        message = "Unknown error";
    for (; *message != '\0' && length < sizeof line - 2; ++message)
        line[length++] = *message;
    line[length++] = '.';
    line[length++] = '\n';
    // Not looked at: a standard error that cannot be written to has nowhere
    // else to be told. (The C library will not let a cast drop it.)
    [[maybe_unused]] const ssize_t written = write(descriptor, line, length);
}

void write_system_reason(system_error_code error)
{
    std::cerr.flush();
    write_reason_line(STDERR_FILENO, error);
}
