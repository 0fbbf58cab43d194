// The fixed data that decides what the program joins: the archive it writes,
// the chunk files it reads, their order and how many bytes each contributes.
#pragma once

#include <array>
#include <cstddef>

// The finished archive, in the current working directory.
inline constexpr char archive_name[] = "Quorvane.rar";

// Every chunk's byte count is this base plus the chunk's own offset.
inline constexpr double chunk_base_size = 3'700'000;

struct chunk_entry {
    const char* name;
    double offset;
};

// In joining order. The order is part of the archive's layout.
inline constexpr std::array<chunk_entry, 8> chunk_list {{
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
