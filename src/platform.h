// What differs between Linux and Windows, behind one small interface: making
// the process safe to run, reading the chunks, and the unfinished archive, a
// file of this run's own that the system removes if the run ends before it
// is complete, and that takes the archive's place only once it is complete
// and on disk. Nothing this run did not create is ever written or removed.
#pragma once

#include <cstdint>

// The unfinished archive of this run; what it holds is the platform's own.
struct unfinished_archive;

// A chunk file open for reading: a descriptor, or a Windows handle; -1 while
// it is closed.
struct chunk_file {
    std::intptr_t handle = -1;
};

enum class copy_outcome { complete, chunk_ended, read_failed, write_failed };

// Called first. Gives closed standard streams a harmless file (POSIX), so
// that the archive can never take their place; has an interruption (Ctrl+C,
// a closed console, any signal that would end the run) remove what the run
// has written; and turns a broken console pipe or a file size limit into
// failed writes instead of a silent end. False when the process cannot be
// made safe.
bool prepare_process();

// Creates the unfinished archive without opening, following or truncating
// any existing file. Null when it cannot be created.
unfinished_archive* create_unfinished_archive();

// Opens an existing chunk for reading, never creating one. False when it
// does not exist, cannot be opened or is a directory.
bool open_chunk(chunk_file& chunk, const char* name);

// Appends the next `byte_count` bytes of `chunk` to the archive.
// `bytes_copied` tells how many went in, which, when the chunk ended early,
// is how many it had.
copy_outcome copy_chunk(chunk_file& chunk, unfinished_archive& archive, long long byte_count,
                        long long& bytes_copied);

void close_chunk(chunk_file& chunk);

// Puts the complete archive in place: its bytes reach the disk, then it
// replaces `archive_name`. On failure it is still this run's, to be
// discarded.
bool finish_unfinished_archive(unfinished_archive& archive);

// Closes and removes the unfinished archive.
void discard_unfinished_archive(unfinished_archive& archive);
