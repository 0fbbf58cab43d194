// Making the process safe to run before it touches any file.
#pragma once

#include "system_error.h"

// Called first: whatever the platform needs before any file is touched
// (process_setup_<system>.cpp says what, and why). Not done when the
// process cannot be made safe.
step_result prepare_process();
