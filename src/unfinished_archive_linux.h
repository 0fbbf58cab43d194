// The unfinished archive on Linux: the descriptor the chunk copy writes to,
// and the state the interruption handler reads (see the head of
// unfinished_archive_linux.cpp).
#pragma once

#include <csignal>
#include <cstddef>

#include <sys/types.h>

enum archive_state : int {
    no_file,  // not created yet, or gone
    unnamed,  // an unnamed file: the kernel frees it however the run ends
    own_name, // under a name of the run's own, which the run must remove
    in_place, // complete, synced and named `archive_name`: no longer the run's to remove
};

inline constexpr std::size_t unfinished_archive_name_size = 64;

// The run's one file, from its creation to its end.
struct unfinished_archive {
    int descriptor = -1;
    // An archive_state; changed only with the handled signals held off.
    volatile std::sig_atomic_t state = no_file;
    // Which file it is (see the head of unfinished_archive_linux.cpp).
    // Until it is known, for the moment between a named file's creation and
    // that look, the name counts as leading to it.
    bool identity_known = false;
    dev_t device = 0;
    ino_t inode = 0;
    // With own_name: the name, and the line written if the file cannot be
    // removed, made beforehand since a signal handler cannot format text.
    char name[unfinished_archive_name_size] = "";
    char left_behind_line[unfinished_archive_name_size + 96] = "";
};
