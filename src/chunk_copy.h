// Reading the chunks into the unfinished archive.
#pragma once

struct unfinished_archive;

// A chunk file open for reading. What it holds is the platform's own
// (chunk_copy_<system>.cpp); one is open at a time.
struct chunk_file;

enum class copy_outcome { complete, chunk_ended, read_failed, write_failed };

// Opens an existing chunk for reading, never creating one. Null when it
// does not exist, cannot be opened or is a directory.
chunk_file* open_chunk(const char* name);

// Appends the next `byte_count` bytes of `chunk` to the archive.
// `bytes_copied` tells how many went in, which, when the chunk ended early,
// is how many it had. A chunk that is the unfinished archive itself cannot
// be read.
copy_outcome copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count,
                        long long& bytes_copied);

void close_chunk(chunk_file& chunk);
