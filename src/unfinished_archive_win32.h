// What the chunk copy needs of the unfinished archive on Windows.
#pragma once

#include <windows.h>

struct unfinished_archive {
    HANDLE handle = INVALID_HANDLE_VALUE;
};
