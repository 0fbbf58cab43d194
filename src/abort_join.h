// The single way a failed run ends: report why, remove the partial archive,
// wait for Enter and exit with status 1. None of these functions return.
#pragma once

#include <fstream>
#include <string>

[[noreturn]] void abort_missing_chunk(std::ofstream& archive, const std::string& chunk_name);

[[noreturn]] void abort_short_chunk(std::ofstream& archive, const std::string& chunk_name,
                                    long long bytes_needed, long long bytes_found);

[[noreturn]] void abort_unwritable_archive(std::ofstream& archive);
