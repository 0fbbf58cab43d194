// What differs between POSIX and Windows, behind one small interface: making
// the process safe to run, and the unfinished archive, a new file that this
// run creates for itself beside the archive, writes, and then either renames
// over the archive or removes. Only a file this run created is ever removed.
#pragma once

#include <cstddef>

// The unfinished archive of this run; what it holds is the platform's own.
struct unfinished_archive;

// Called first. Gives closed standard streams a harmless file (POSIX), so
// that the archive can never take their place; has an interruption (Ctrl+C,
// a closed console, SIGINT, SIGTERM, SIGHUP) remove the unfinished archive;
// and turns a broken console pipe or a file size limit into failed writes
// instead of a silent end. False when the process cannot be made safe.
bool prepare_process();

// Creates the unfinished archive exclusively, under a name no other run uses
// at the same time; never opens, follows or truncates an existing file.
// Null when it cannot be created.
unfinished_archive* create_unfinished_archive();

// Writes all `size` bytes at the end of the unfinished archive.
bool write_unfinished_archive(unfinished_archive& archive, const char* bytes, std::size_t size);

// Puts the complete archive in place: its bytes reach the disk, then it is
// renamed over `archive_name`. On failure it is still this run's file, to be
// discarded.
bool finish_unfinished_archive(unfinished_archive& archive);

// Closes and removes the unfinished archive.
void discard_unfinished_archive(unfinished_archive& archive);
