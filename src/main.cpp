// quorvane-join: rebuilds Quorvane.rar from the eight chunk files in the
// current directory. Takes no arguments; waits for Enter before it ends.
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "abort_join.h"
#include "append_chunk.h"
#include "chunk_list.h"

int main()
{
    std::ofstream archive(partial_archive_name, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!archive)
        abort_unwritable_archive(archive);

    std::array<std::ifstream, chunk_list.size()> chunk_streams;
    for (std::size_t i = 0; i < chunk_list.size(); ++i)
        append_chunk(archive, chunk_streams[i], chunk_list[i].name, chunk_list[i].offset);

    // Closing flushes the last buffered bytes, so it can fail like a write.
    archive.close();
    if (archive.fail())
        abort_unwritable_archive(archive);

    // Only a complete archive replaces whatever Quorvane.rar held before.
    std::error_code rename_error;
    std::filesystem::rename(partial_archive_name, archive_name, rename_error);
    if (rename_error)
        abort_unwritable_archive(archive);

    std::cout << std::endl;
    std::cout << "All done OK. Press \"Enter\" to exit" << std::endl;
    std::cin.get();
    return 0;
}
