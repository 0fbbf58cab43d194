// Making the process safe to run before it touches any file.
#pragma once

// Called first. On Linux: gives closed standard streams a harmless file, so
// that the archive can never take their place and receive the console
// lines, and turns a broken console pipe or a file size limit into failed
// writes instead of a silent end. False when the process cannot be made
// safe.
bool prepare_process();
