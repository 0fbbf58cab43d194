// The single way a failed run ends: report why, remove the unfinished
// archive, wait for Enter and exit with status 1. None of these functions
// return. abort_unwritable_archive is handed null when the unfinished
// archive could not be created at all.
#pragma once

#include <string>

struct unfinished_archive;

[[noreturn]] void abort_missing_chunk(unfinished_archive& archive, const std::string& chunk_name);

[[noreturn]] void abort_unreadable_chunk(unfinished_archive& archive, const std::string& chunk_name);

[[noreturn]] void abort_short_chunk(unfinished_archive& archive, const std::string& chunk_name,
                                    long long bytes_needed, long long bytes_found);

[[noreturn]] void abort_unwritable_archive(unfinished_archive* archive);

// Before any file is touched: the process could not be made safe to run.
[[noreturn]] void abort_unsafe_process();
