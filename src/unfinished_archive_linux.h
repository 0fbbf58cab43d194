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

// Which file a name leads to.
struct file_identity {
    // False only when the system could not tell it for a file just made
    // under a name of the run's own; that name is then still the run's,
    // since no other file is proven to be under it.
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

struct unfinished_archive {
    int descriptor = -1;
    // An archive_state; changed only with the handled signals held off.
    volatile std::sig_atomic_t state = no_file;
    // The file under the run's name, taken from the descriptor as soon as
    // the file is made: a name of the run's is renamed or removed only
    // while it still leads to this file. Once the complete archive has
    // been exchanged with an earlier one, the name leads to that one.
    file_identity identity;
    // With own_name, two names of the run's own, made together: the one
    // the file has (`names[current]`) and a spare that no other program
    // has seen, to which the file is moved before it is checked and
    // removed (see remove_own_name).
    char names[2][unfinished_archive_name_size] = {"", ""};
    volatile std::sig_atomic_t current = 0;
    // The line written for each name if the file cannot be removed; made
    // beforehand, since a signal handler cannot format text.
    char left_behind_lines[2][unfinished_archive_name_size + 96] = {"", ""};
};
