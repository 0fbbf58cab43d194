// Making the process safe to run before it touches any file.
#pragma once

#include "system_error.h"

// Called first. On Linux: gives closed standard streams a harmless file, so
// that the archive can never take their place and receive the console
// lines, and turns a broken console pipe or a file size limit into failed
// writes instead of a silent end. Not done when the process cannot be made
// safe.
step_result prepare_process();
