#include "append_chunk.h"

#include <iostream>

#include "abort_join.h"
#include "chunk_copy.h"
#include "chunk_list.h"

int append_chunk(unfinished_archive& archive, const std::string& chunk_name, double offset)
{
    open_chunk_file chunk;
    const step_result opened = open_chunk(chunk_name.c_str(), chunk);
    if (!opened.done)
        abort_missing_chunk(chunk_name, opened.error);

    std::cout << "Processing the file: \"" << chunk_name << "\"" << std::endl;

    const long long bytes_needed = chunk_byte_count(offset);
    const copy_result copied = copy_chunk(*chunk, archive, bytes_needed);
    // Each abort ends the run (and with it closes the chunk): none returns
    // here, so no case falls through.
    switch (copied.outcome) {
    case copy_outcome::complete:
        break;
    case copy_outcome::chunk_ended:
        abort_short_chunk(chunk_name, bytes_needed, copied.bytes_copied);
    case copy_outcome::read_failed:
        abort_unreadable_chunk(chunk_name, copied.error);
    case copy_outcome::write_failed:
        abort_unwritable_archive(copied.error);
    }

    chunk.reset(); // closed before the next chunk is opened
    return 0;
}
