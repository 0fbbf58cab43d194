// quorvane-join: rebuilds Quorvane.rar from the eight chunk files in the
// current directory. Takes no arguments; waits for Enter before it ends.
#include <iostream>

#include "abort_join.h"
#include "append_chunk.h"
#include "chunk_list.h"
#include "process_setup.h"
#include "unfinished_archive.h"

int main()
{
    if (!prepare_process() || !remove_unfinished_archive_on_interruption())
        abort_unsafe_process();

    unfinished_archive* archive = create_unfinished_archive();
    if (archive == nullptr)
        abort_unwritable_archive(nullptr);

    // Each chunk is opened and closed again within its own append_chunk.
    for (const chunk_entry& entry : chunk_list)
        append_chunk(*archive, entry.name, entry.offset);

    // Only a complete archive, safely on disk, replaces whatever
    // Quorvane.rar held before.
    if (!put_archive_in_place(*archive))
        abort_unwritable_archive(archive);

    std::cout << std::endl;
    std::cout << "All done OK. Press \"Enter\" to exit" << std::endl;
    std::cin.get();
    return 0;
}
