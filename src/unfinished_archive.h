// The unfinished archive: a file of this run's own that nothing outlives
// unless it is complete. It takes the place of `archive_name` only once
// every chunk is in it and it is on the disk. Nothing this run did not
// create is ever written or removed.
#pragma once

#include "system_error.h"

// What it holds is the platform's own (unfinished_archive_<system>.h).
// The run has one, kept by unfinished_archive_<system>.cpp rather than by
// its caller, since the interruption handler (a signal handler on Linux,
// the console's control handler on Windows) must find it: creation points
// the caller at it, and a discard or report acts on it, as the handler
// does.
struct unfinished_archive;

// Has every interruption of the run (Ctrl+C, a closed console, any signal
// that would end it, a fault signal sent by another process) end it without
// leaving the unfinished archive behind, with the status of an interrupted
// program. Called once, first. Not done when that cannot be arranged.
step_result remove_unfinished_archive_on_interruption();

// Creates the unfinished archive without opening, following or truncating
// any existing file, and points `archive` at it. When it cannot be created,
// a file that the attempt made and could not remove is still discarded
// (see below).
step_result create_unfinished_archive(unfinished_archive*& archive);

// Makes the complete archive durable, then gives it the name
// `archive_name`, replacing an earlier archive. On failure the file is
// still this run's, to be discarded; once it has its name, nothing fails.
step_result put_archive_in_place(unfinished_archive& archive);

// Closes and removes the unfinished archive, or whatever a failed creation
// left. Not done while a file of the run's own is still there (a
// network share that stopped answering, say); it can be tried again.
step_result discard_unfinished_archive();

// Tells the user, on standard error, which file of the run's own a failed
// discard left for them to delete, and why the removal failed.
void report_unfinished_archive_left(system_error_code why);

// That line, for snprintf with the file's name.
inline constexpr char left_behind_format[] =
    "The unfinished file \"%s\" could not be removed; delete it by hand.\n";
