#pragma once

#include <string>

#include "unfinished_archive.h"

// Appends the first `chunk_byte_count(offset)` bytes of the chunk file
// `chunk_name` to `archive`, opening the chunk to read it and closing it
// again. Returns 0 once the chunk is in. A chunk that is missing,
// unreadable or too short, or an archive write that fails, ends the process
// instead (see abort_join.h).
int append_chunk(unfinished_archive& archive, const std::string& chunk_name, double offset);
