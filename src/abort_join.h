// The single way a failed run ends: report why, remove the unfinished
// archive, wait for Enter and exit with status 1. None of these functions
// return. `why` is the system's code taken at the call that failed, said on
// the line after the error line; no_system_error says nothing more.
#pragma once

#include <string>

#include "system_error.h"

// A chunk that does not exist (`why` is no_system_error) or cannot be
// opened.
[[noreturn]] void abort_missing_chunk(const std::string& chunk_name, system_error_code why);

[[noreturn]] void abort_unreadable_chunk(const std::string& chunk_name, system_error_code why);

[[noreturn]] void abort_short_chunk(const std::string& chunk_name, long long bytes_needed,
                                    long long bytes_found);

[[noreturn]] void abort_unwritable_archive(system_error_code why);

// Before any file is touched: the process could not be made safe to run.
[[noreturn]] void abort_unsafe_process(system_error_code why);
