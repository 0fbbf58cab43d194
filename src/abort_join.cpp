#include "abort_join.h"

#include <cstdlib>
#include <iostream>

#include "chunk_list.h"
#include "unfinished_archive.h"

namespace {

[[noreturn]] void abort_join(unfinished_archive* archive, const std::string& reason)
{
    // Keep the console in the order the lines were produced.
    std::cout.flush();
    std::cerr << reason << std::endl;
    std::cout << "Press \"Enter\" to exit." << std::endl;

    const bool discarded = discard_unfinished_archive(archive);
    std::cin.get();
    // The user may have brought a network share back while the run waited.
    if (!discarded && !discard_unfinished_archive(archive))
        report_unfinished_archive_left();
    std::exit(EXIT_FAILURE);
}

std::string chunk_reason(const std::string& chunk_name, const std::string& what)
{
    return "The file \"" + chunk_name + "\" " + what + " Operation aborted.";
}

} // namespace

void abort_missing_chunk(unfinished_archive& archive, const std::string& chunk_name)
{
    abort_join(&archive, chunk_reason(chunk_name, "was not found."));
}

void abort_unreadable_chunk(unfinished_archive& archive, const std::string& chunk_name)
{
    abort_join(&archive, chunk_reason(chunk_name, "could not be read."));
}

void abort_short_chunk(unfinished_archive& archive, const std::string& chunk_name,
                       long long bytes_needed, long long bytes_found)
{
    abort_join(&archive, chunk_reason(chunk_name, "is too short: " + std::to_string(bytes_needed) +
                                                      " bytes needed, " +
                                                      std::to_string(bytes_found) + " found."));
}

void abort_unwritable_archive(unfinished_archive* archive)
{
    abort_join(archive, std::string("The archive \"") + archive_name +
                            "\" could not be written. Operation aborted.");
}

void abort_unsafe_process()
{
    abort_join(nullptr, "The program could not be made safe to run. Operation aborted.");
}
