// The run's own file on Windows, through its handles: its mark for
// deletion, its identity, and its removal by name (see the head of
// own_file_win32.cpp).
#pragma once

#include <windows.h>

#include "system_error.h"
#include "unfinished_archive_win32.h"

// Marked for deletion, a file goes when its last handle closes, whatever
// ends the process; `marked` false lifts the mark again.
step_result mark_for_deletion(HANDLE handle, bool marked);

// A file system may hand out a new file read-only (a share, or wine under
// a restrictive umask), and its permissions may be changed from outside;
// a read-only file cannot be marked: the mark is tried again once the
// attribute is cleared through the handle.
step_result mark_even_if_read_only(HANDLE handle);

// Renames the file behind `handle` to `archive_name` in its own folder,
// replacing an earlier archive.
step_result rename_to_archive(HANDLE handle);

// Notes in `archive` which file `handle` is on. Not done when the system
// cannot tell.
step_result take_identity(unfinished_archive& archive, HANDLE handle);

// Removes the file under `name` if it is the run's own. Done when it is
// removed, gone, or another program's (left where it is); not done while
// the run's file is still there, or the name cannot be looked at, or the
// run's file was never identified.
step_result remove_own_file(const unfinished_archive& archive, const char* name);
