// The unfinished archive on Windows: the handle the chunk copy writes to,
// and what a failed run must still remove by name.
#pragma once

#include <cstddef>

#include <windows.h>

inline constexpr std::size_t unfinished_archive_name_size = 64;

struct unfinished_archive {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The file's name, "Quorvane.rar.<process id>[-<n>].part".
    char name[unfinished_archive_name_size] = "";
    // Set when the file is, or may be, left without its mark for deletion
    // (it could be neither marked nor removed, or the mark could not be put
    // back after a failed rename): once its handle is closed, a failed run
    // removes it by this name, tries again after the wait for Enter, and
    // names it if it stays; an interrupted run removes it, or names it.
    char unremoved_name[unfinished_archive_name_size] = "";
    // Which file it is, taken from its handle when it is made: a removal by
    // name removes only the file these name (see the head of
    // unfinished_archive_win32.cpp). Not known: nothing is removed by name.
    bool identity_known = false;
    DWORD volume_serial = 0;
    ULONGLONG file_index = 0;
};
