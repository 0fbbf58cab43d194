/*
 * Turns each kind of failure into one error line and passes it, with the system's code, to a
 * shared ending that cleans up and exits. The public functions differ only in their wording, and
 * control never returns from them to the caller.
 */
#include "abort_join.h"

#include <cstdlib>
#include <iostream>

#include "chunk_list.h"
#include "unfinished_archive.h"

namespace {

[[noreturn]] void abort_join(const std::string& error_line, system_error_code why)
{
    // Keep the console in the order the lines were produced.
    std::cout.flush();
    // One insertion, flushed at once: the line is one write.
    std::cerr << error_line + '\n' << std::flush;
    write_system_reason(why);
    std::cout << "Press \"Enter\" to exit." << std::endl;

    // Tried before the wait, so closing the window at the prompt leaves no archive behind once
    // this has succeeded.
    step_result discarded = discard_unfinished_archive();
    std::cin.get();
    // The user may have brought a network share back while the run waited.
    if (!discarded.done)
        discarded = discard_unfinished_archive();
    if (!discarded.done)
        report_unfinished_archive_left(discarded.error);
    // Does not unwind the stack: a caller's locals, such as append_chunk's open chunk, are closed
    // by the process ending.
    std::exit(EXIT_FAILURE);
}

std::string chunk_line(const std::string& chunk_name, const std::string& what)
{
    return "The file \"" + chunk_name + "\" " + what + " Operation aborted.";
}

} // namespace

void abort_missing_chunk(const std::string& chunk_name, system_error_code why)
{
    abort_join(chunk_line(chunk_name, "was not found."), why);
}

void abort_unreadable_chunk(const std::string& chunk_name, system_error_code why)
{
    abort_join(chunk_line(chunk_name, "could not be read."), why);
}

void abort_short_chunk(const std::string& chunk_name, long long bytes_needed, long long bytes_found)
{
    // For lemon.cnk cut to 3000000 bytes: "is too short: 3887352 bytes needed, 3000000 found." No
    // system call failed, hence no code.
    abort_join(chunk_line(chunk_name, "is too short: " + std::to_string(bytes_needed) +
                                          " bytes needed, " + std::to_string(bytes_found) +
                                          " found."),
               no_system_error);
}

void abort_unwritable_archive(system_error_code why)
{
    abort_join(std::string("The archive \"") + archive_name +
                   "\" could not be written. Operation aborted.",
               why);
}

void abort_unsafe_process(system_error_code why)
{
    abort_join("The program could not be made safe to run. Operation aborted.", why);
}
