#include "process_setup.h"

#include <cstdio>
#include <initializer_list>

// The C runtime leaves standard output and error unbuffered on a console,
// and then hands each character of a piece of text to the system as a
// write of its own: a round trip to the console for every character. With
// a buffer each line is one write, since every line the program prints is
// flushed at its end, and standard output before anything goes to standard
// error.
//
// Otherwise Windows never hands a closed standard handle's place to a new
// file, and no broken pipe or size limit ends a process without an error
// from the write itself: nothing more to prepare.
step_result prepare_process()
{
    constexpr std::size_t line_buffer_size = 4096;
    // (void): a buffer that cannot be set leaves the stream as it was,
    // which writes the same lines, only in more writes.
    for (FILE* stream : {stdout, stderr})
        (void)std::setvbuf(stream, nullptr, _IOFBF, line_buffer_size);
    return step_done();
}
