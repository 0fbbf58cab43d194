#include "abort_join.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "chunk_list.h"

namespace {

// Removes the unfinished archive. A directory of that name was never ours:
// it is what made the archive impossible to create, so it is left alone.
void remove_partial_archive()
{
    std::error_code ignored;
    if (!std::filesystem::is_directory(partial_archive_name, ignored))
        std::filesystem::remove(partial_archive_name, ignored);
}

[[noreturn]] void abort_join(std::ofstream& archive, const std::string& reason)
{
    // Keep the console in the order the lines were produced.
    std::cout.flush();
    std::cerr << reason << std::endl;
    std::cout << "Press \"Enter\" to exit." << std::endl;

    // Closed first: an open file cannot be removed on Windows.
    archive.close();
    remove_partial_archive();

    std::cin.get();
    std::exit(EXIT_FAILURE);
}

} // namespace

void abort_missing_chunk(std::ofstream& archive, const std::string& chunk_name)
{
    abort_join(archive, "The file \"" + chunk_name + "\" was not found. Operation aborted.");
}

void abort_short_chunk(std::ofstream& archive, const std::string& chunk_name,
                       long long bytes_needed, long long bytes_found)
{
    abort_join(archive, "The file \"" + chunk_name + "\" is too short: " +
                            std::to_string(bytes_needed) + " bytes needed, " +
                            std::to_string(bytes_found) + " found. Operation aborted.");
}

void abort_unwritable_archive(std::ofstream& archive)
{
    abort_join(archive, std::string("The archive \"") + archive_name +
                            "\" could not be written. Operation aborted.");
}
