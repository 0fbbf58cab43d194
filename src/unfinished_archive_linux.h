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

struct unfinished_archive {
    int descriptor = -1;
    // An archive_state; changed only with the handled signals held off.
    volatile std::sig_atomic_t state = no_file;
    // The file's identity, taken from the descriptor as soon as the file is
    // made: a name of the run's is renamed or removed only while it still
    // leads to this file. Unknown only when the system could not tell it
    // for a file just made under a name of the run's own; that name is
    // then still the run's, since no other file is proven to be under it.
    bool identity_known = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Set with own_name: the run's name.
    char name[unfinished_archive_name_size] = "";
    // Written if the name cannot be removed; made beforehand, since a signal
    // handler cannot format text.
    char left_behind_line[unfinished_archive_name_size + 64] = "";
};
