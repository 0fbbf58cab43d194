// Reading the chunks into the unfinished archive.
#pragma once

#include <memory>

#include "system_error.h"

struct unfinished_archive;

// A chunk file open for reading. What it holds is the platform's own
// (chunk_copy_<system>.cpp).
struct chunk_file;

struct chunk_file_closer {
    void operator()(chunk_file* chunk) const;
};

// An open chunk belongs to whoever opened it and is closed when that lets
// it go. No handler needs it: a chunk is only read, and whatever ends the
// process closes it.
using open_chunk_file = std::unique_ptr<chunk_file, chunk_file_closer>;

// Opens an existing chunk for reading, never creating one, and hands it to
// `chunk`. Not done when it does not exist (with no_system_error: the chunk
// is simply missing), cannot be opened or is a directory.
step_result open_chunk(const char* name, open_chunk_file& chunk);

enum class copy_outcome { complete, chunk_ended, read_failed, write_failed };

struct copy_result {
    copy_outcome outcome = copy_outcome::complete;
    // How many bytes went in; when the chunk ended early, how many it had.
    long long bytes_copied = 0;
    // Why a read or write failed; no_system_error for a chunk that leads
    // back to the unfinished archive, which is refused, not read (Linux).
    system_error_code error = no_system_error;
};

// Appends the next `byte_count` bytes of `chunk` to the archive.
copy_result copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count);
