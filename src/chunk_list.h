// The fixed data that decides what the program joins: the archive it writes,
// the chunk files it reads, their order and how many bytes each contributes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

// The finished archive, in the current working directory.
inline constexpr char archive_name[] = "Quorvane.rar";

// While it is written the archive has no name, where the system allows it,
// or a name of the run's own beside it; it is renamed to `archive_name`
// only once it is complete. That name is "Quorvane.rar.<process id>.part",
// or "Quorvane.rar.<process id>-<tag>.part", the tag a random number or the
// count of names already found taken.
inline constexpr std::size_t unfinished_archive_name_size = 64;
inline constexpr int unfinished_archive_name_attempts = 100;

inline void format_unfinished_archive_name(char (&name)[unfinished_archive_name_size],
                                           unsigned long process_id, unsigned long tag)
{
    if (tag == 0)
        std::snprintf(name, sizeof name, "%s.%lu.part", archive_name, process_id);
    else
        std::snprintf(name, sizeof name, "%s.%lu-%lu.part", archive_name, process_id, tag);
}

// Every chunk's byte count is this base plus the chunk's own offset.
inline constexpr double chunk_base_size = 3'700'000;

struct chunk_entry {
    const char* name;
    double offset;
};

// In joining order. The order is part of the archive's layout.
inline constexpr std::array<chunk_entry, 8> chunk_list{{
    {"lemon.cnk", 187'352},
    {"banana.cnk", -34'567},
    {"grape.cnk", 233'097},
    {"kiwi.cnk", 34'567},
    {"apple.cnk", -123'784},
    {"melon.cnk", -34'456},
    {"orange.cnk", 118'777},
    {"pear.cnk", -2'394'667},
}};

// How many bytes of a chunk go into the archive. Base and offsets are whole
// numbers, so the sum converts to an integer exactly.
constexpr long long chunk_byte_count(double offset)
{
    return static_cast<long long>(chunk_base_size + offset);
}

constexpr long long complete_archive_size()
{
    long long total = 0;
    for (const chunk_entry& entry : chunk_list)
        total += chunk_byte_count(entry.offset);
    return total;
}

// Guards the table above against a mistyped offset.
static_assert(complete_archive_size() == 27'586'319);
