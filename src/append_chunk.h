#pragma once

#include <fstream>
#include <string>

struct unfinished_archive;

// Appends the first `chunk_byte_count(offset)` bytes of the chunk file
// `chunk_name` to `archive`, using `chunk` (handed over unopened) to read it.
// Returns 0 once the chunk is in. A chunk that is missing, unreadable or too
// short, or an archive write that fails, ends the process instead (see
// abort_join.h).
int append_chunk(unfinished_archive& archive, std::ifstream& chunk, const std::string& chunk_name,
                 double offset);
