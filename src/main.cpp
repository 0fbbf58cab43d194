// quorvane-join: rebuilds Quorvane.rar from the eight chunk files in the
// current directory. Takes no arguments; waits for Enter before it ends.
#include <array>
#include <cstdlib>
#include <iostream>

#include "abort_join.h"
#include "append_chunk.h"
#include "chunk_list.h"
#include "platform.h"

int main()
{
    if (!prepare_process())
        return EXIT_FAILURE;

    unfinished_archive* archive = create_unfinished_archive();
    if (archive == nullptr)
        abort_unwritable_archive(nullptr);

    std::array<chunk_file, chunk_list.size()> chunk_files;
    for (std::size_t i = 0; i < chunk_list.size(); ++i)
        append_chunk(*archive, chunk_files[i], chunk_list[i].name, chunk_list[i].offset);

    // Only a complete archive, safely on disk, replaces whatever
    // Quorvane.rar held before.
    if (!finish_unfinished_archive(*archive))
        abort_unwritable_archive(archive);

    std::cout << std::endl;
    std::cout << "All done OK. Press \"Enter\" to exit" << std::endl;
    std::cin.get();
    return 0;
}
