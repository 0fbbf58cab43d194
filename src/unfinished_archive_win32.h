// The unfinished archive on Windows: the handle the chunk copy writes to,
// and what a failed run must still remove by name.
#pragma once

#include <cstddef>

#include <windows.h>

inline constexpr std::size_t unfinished_archive_name_size = 64;

// Which file a handle is on: its volume and its number there.
struct file_identity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
};

// Takes the identity of the file behind `handle`; false when the system
// cannot tell it.
bool identify_file(HANDLE handle, file_identity& identity);

struct unfinished_archive {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Taken once, when the run makes the file, for the chunks to be
    // compared with; where the system cannot tell it, no chunk is taken
    // for the archive.
    bool identity_known = false;
    file_identity identity;
    // The file's name, "Quorvane.rar.<process id>[-<n>].part".
    char name[unfinished_archive_name_size] = "";
    // Set when the file is, or may be, left without its mark for deletion
    // (it could be neither marked nor removed, or the mark could not be put
    // back after a failed rename): once its handle is closed, a failed run
    // removes it by this name, tries again after the wait for Enter, and
    // names it if it stays.
    char unremoved_name[unfinished_archive_name_size] = "";
};
