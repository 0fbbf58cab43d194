// The run's own name on Linux: what it leads to, its removal, and its
// rename over an earlier archive (see the head of own_name_linux.cpp).
#pragma once

#include "system_error.h"
#include "unfinished_archive_linux.h"

// What the run's own name leads to now.
enum class name_holds { own_file, other_or_none, unknown };

struct name_check {
    name_holds holds = name_holds::unknown;
    // With unknown: why the name could not be looked at.
    system_error_code error = no_system_error;
};

// Async-signal-safe, as is all up to the signal handler.
name_check check_own_name(const unfinished_archive& archive);

// Removes the run's own name where it leads to the run's file (own_name ->
// no_file). Async-signal-safe. Not done while the run's file is still
// under its name, or unchecked.
step_result remove_own_name(unfinished_archive& archive);

// Renames the run's own name, the complete and synced archive's, over
// archive_name (own_name -> in_place), and makes the new name durable
// through `on_volume`, a descriptor on the folder's file system. On
// failure the file is still the run's, and the earlier archive in place.
step_result replace_earlier_archive(unfinished_archive& archive, int on_volume);
