// The system's reason for a failed call. The code is taken right at the
// call that failed and travels with the outcome to the one abort path:
// read back later, it would be whatever the clean-up's close or removal
// left.
#pragma once

// errno on Linux, GetLastError() on Windows. no_system_error: the run
// stopped for a reason of its own, which its error line says in full.
using system_error_code = unsigned long;
inline constexpr system_error_code no_system_error = 0;

// The code of the system call that has just failed; taken before any other
// call is made.
system_error_code last_system_error();

// What a step that can fail reports: whether it was done and, if not, the
// code of the call that failed.
struct step_result {
    bool done = true;
    system_error_code error = no_system_error;
};

inline step_result step_done()
{
    return {};
}

inline step_result step_failed(system_error_code error)
{
    return {false, error};
}

// Whether `made` failed because its name already exists: the system's own
// code for that (EEXIST; ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS), so a
// caller can pick another name.
bool name_taken(const step_result& made);

// Writes "Reason: " and the system's own message for `error` on standard
// error, as a line of its own; nothing for no_system_error.
void write_system_reason(system_error_code error);
