#include "append_chunk.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "abort_join.h"
#include "chunk_list.h"
#include "platform.h"

namespace {

// Large enough that the chunk stream hands each block straight from the
// operating system instead of copying it through its own buffer.
constexpr std::streamsize copy_block_size = 64 * 1024;

char copy_buffer[copy_block_size];

// On Linux a directory opens like a file and only fails on the first read,
// so it is ruled out by name; on Windows the open itself fails.
bool opens_as_chunk(std::ifstream& chunk, const std::string& chunk_name)
{
    std::error_code ignored;
    if (std::filesystem::is_directory(chunk_name, ignored))
        return false;
    chunk.open(chunk_name, std::ios::in | std::ios::binary);
    return !chunk.fail();
}

} // namespace

int append_chunk(unfinished_archive& archive, std::ifstream& chunk, const std::string& chunk_name,
                 double offset)
{
    if (!opens_as_chunk(chunk, chunk_name))
        abort_missing_chunk(archive, chunk_name);

    std::cout << "Processing the file: \"" << chunk_name << "\"" << std::endl;

    const long long bytes_needed = chunk_byte_count(offset);
    long long bytes_copied = 0;
    while (bytes_copied < bytes_needed) {
        const std::streamsize wanted =
            static_cast<std::streamsize>(std::min<long long>(copy_block_size, bytes_needed - bytes_copied));
        chunk.read(copy_buffer, wanted);
        const std::streamsize got = chunk.gcount();
        // A read error sets the bad state; the end of the file only fail and
        // eof. An abort ends the process, which closes the chunk with it.
        if (chunk.bad())
            abort_unreadable_chunk(archive, chunk_name);
        if (got < wanted)
            abort_short_chunk(archive, chunk_name, bytes_needed, bytes_copied + got);
        if (!write_unfinished_archive(archive, copy_buffer, static_cast<std::size_t>(got)))
            abort_unwritable_archive(&archive);
        bytes_copied += got;
    }

    chunk.close();
    return 0;
}
