// What the chunk copy needs of the unfinished archive on Linux.
#pragma once

#include <cstddef>

inline constexpr std::size_t unfinished_archive_name_size = 64;

struct unfinished_archive {
    int descriptor = -1;
    // The name the run gave it, while it has one (see named_file_is_ours).
    char name[unfinished_archive_name_size] = "";
};
