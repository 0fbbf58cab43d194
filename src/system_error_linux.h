// The system's reason on Linux, in a form a signal handler can use.
#pragma once

#include "system_error.h"

// Writes the reason line for `error` (see write_system_reason) to
// `descriptor` in one write, bypassing the standard streams.
// Async-signal-safe.
void write_reason_line(int descriptor, system_error_code error);
