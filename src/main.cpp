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
    for (const auto make_safe : {prepare_process, remove_unfinished_archive_on_interruption}) {
        const step_result made_safe = make_safe();
        if (!made_safe.done)
            abort_unsafe_process(made_safe.error);
    }

    unfinished_archive* archive = nullptr;
    const step_result created = create_unfinished_archive(archive);
    if (!created.done)
        abort_unwritable_archive(created.error);

    // Each chunk is opened and closed again within its own append_chunk.
    // (void): it returns only 0; a chunk that cannot go in ends the run
    // inside it.
    for (const chunk_entry& entry : chunk_list)
        (void)append_chunk(*archive, entry.name, entry.offset);

    // Only a complete archive, safely on disk, replaces whatever
    // Quorvane.rar held before.
    const step_result in_place = put_archive_in_place(*archive);
    if (!in_place.done)
        abort_unwritable_archive(in_place.error);

    std::cout << std::endl;
    std::cout << "All done OK. Press \"Enter\" to exit" << std::endl;
    std::cin.get();
    return 0;
}
