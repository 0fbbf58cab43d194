// The guest tool's reading of a dm-log-writes log (see guest_tool.cpp for
// the commands): its marks, and the replay of its writes one at a time.
#include "write_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The dm-log-writes log: a super block in its first sector, then each
// entry in a sector of its own, followed by its data.
struct log_super {
    // The fields are read straight from the log's bytes, so their order and widths must stay.
    // Packing drops the tail padding: three 8-byte fields and one of 4 make 28 bytes, not 32.
    std::uint64_t magic, version, nr_entries;
    std::uint32_t sectorsize;
} __attribute__((packed));

struct log_entry {
    // Four 8-byte fields leave no padding, so this copies as the first 32 bytes of an entry's
    // sector. Both sector counts are in units of the super block's sectorsize.
    std::uint64_t sector, nr_sectors, flags, data_len;
};

constexpr std::uint64_t log_magic = 0x6a736677736872ULL;
// Flags are single bits that may be combined, so they are tested with &, not compared.
constexpr std::uint64_t discard_flag = 1 << 2;
constexpr std::uint64_t mark_flag = 1 << 3;

// A short read counts as a failure, so a truncated log ends the tool. Reading by offset leaves no
// file position to restore between passes.
void read_exactly(int descriptor, void* bytes, std::size_t size, off_t offset, const char* what)
{
    if (pread(descriptor, bytes, size, offset) != static_cast<ssize_t>(size))
        fail(what);
}

void run_check(const char* script, std::uint64_t write_number, const std::string& mark, off_t start,
               std::size_t length)
{
    const std::string number = std::to_string(write_number);
    const std::string first_byte = std::to_string(start);
    const std::string bytes = std::to_string(length);
    // The parent waits for the script, so the device does not change under a running check. The
    // script's exit status does not stop the replay.
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sh", "sh", script, number.c_str(), mark.c_str(), first_byte.c_str(),
              bytes.c_str(), static_cast<char*>(nullptr));
        // Reached only if the shell cannot be started. _exit keeps the child from flushing its
        // copy of the parent's buffered output.
        _exit(127);
    }
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child)
        fail("check");
}

// A log entry's header, and the mark it carries ("" for a write).
struct read_entry {
    log_entry entry;
    std::string mark;
};

// The header buffer must be one sector long, as the read takes its size from it.
read_entry read_log_entry(int log, std::vector<char>& header, off_t position, const char* log_path)
{
    read_exactly(log, header.data(), header.size(), position, log_path);
    read_entry found {};
    std::memcpy(&found.entry, header.data(), sizeof found.entry);
    // A mark's text sits in the entry's own sector, after the header. The length is capped at what
    // is left there: 480 bytes for a 512-byte sector.
    if (found.entry.flags & mark_flag)
        found.mark.assign(
            header.data() + sizeof found.entry,
            std::min<std::size_t>(found.entry.data_len, header.size() - sizeof found.entry));
    return found;
}

// Bytes that follow the entry's sector in the log. A discard has a sector count but stores no
// data, so counting it would put every later entry at a wrong offset.
std::size_t data_size(const log_entry& entry, std::size_t sector)
{
    return (entry.flags & (mark_flag | discard_flag)) ? 0 : entry.nr_sectors * sector;
}

// Opens a dm-log-writes log and reads its super block.
int open_log(const char* log_path, log_super& super)
{
    const int log = open(log_path, O_RDONLY);
    if (log == -1)
        fail(log_path);
    read_exactly(log, &super, sizeof super, 0, log_path);
    if (super.magic != log_magic)
        fail("not a dm-log-writes log");
    return log;
}

// The log's marks, in order, with the number of the entry each is.
std::vector<std::pair<std::string, std::uint64_t>> marks_of(int log, const log_super& super,
                                                            const char* log_path)
{
    std::vector<std::pair<std::string, std::uint64_t>> marks;
    const std::size_t sector = super.sectorsize;
    std::vector<char> header(sector);
    off_t position = static_cast<off_t>(sector);
    for (std::uint64_t index = 0; index < super.nr_entries; ++index) {
        const read_entry found = read_log_entry(log, header, position, log_path);
        // With 512-byte sectors, a write of 8 sectors at 512 puts the next entry at 512 + 512 +
        // 4096 = 5120.
        position += static_cast<off_t>(sector + data_size(found.entry, sector));
        if (found.entry.flags & mark_flag)
            marks.emplace_back(found.mark, index);
    }
    return marks;
}

} // namespace

int list_marks(const char* log_path)
{
    log_super super {};
    const int log = open_log(log_path, super);
    for (const auto& [mark, index] : marks_of(log, super, log_path))
        std::printf("%s %llu\n", mark.c_str(), static_cast<unsigned long long>(index));
    return 0;
}

int replay(const char* log_path, const char* device_path, const char* first_mark,
           const char* last_mark, const char* check_script)
{
    log_super super {};
    const int log = open_log(log_path, super);
    const int device = open(device_path, O_WRONLY);
    if (device == -1)
        fail(device_path);
    const std::size_t sector = super.sectorsize;
    std::vector<char> header(sector);

    // The record is complete only when the last mark follows the first;
    // that is known before anything is written.
    bool first_seen = false;
    bool last_seen = false;
    for (const auto& [mark, index] : marks_of(log, super, log_path)) {
        // The order of these two lines matters: a last mark seen before the first does not count,
        // while one mark can serve as both if the names are equal.
        first_seen = first_seen || mark == first_mark;
        last_seen = last_seen || (first_seen && mark == last_mark);
    }
    if (!last_seen) {
        const std::string missing = first_seen
                                        ? std::string(last_mark) + " after mark " + first_mark
                                        : std::string(first_mark);
        std::printf("replay: record incomplete: %llu entries, no mark %s\n",
                    static_cast<unsigned long long>(super.nr_entries), missing.c_str());
        return 4;
    }

    std::vector<char> data;
    off_t position = static_cast<off_t>(sector);
    // Turns true at the first mark and stays so. The last mark does not end the replay: writes
    // after it are applied and checked too.
    bool checking = false;
    std::string last_mark_passed;
    std::uint64_t writes = 0;
    for (std::uint64_t index = 0; index < super.nr_entries; ++index) {
        const read_entry found = read_log_entry(log, header, position, log_path);
        // Steps over the header only; the data is stepped over once it is read below.
        position += static_cast<off_t>(sector);
        if (found.entry.flags & mark_flag) {
            checking = checking || found.mark == first_mark;
            if (checking) {
                last_mark_passed = found.mark;
                std::printf("replay: mark %s at entry %llu\n", found.mark.c_str(),
                            static_cast<unsigned long long>(index));
                // Puts the mark's line out before anything the next check prints.
                std::fflush(stdout);
            }
            continue;
        }
        const std::size_t size = found.entry.nr_sectors * sector;
        if (size == 0)
            continue; // a flush alone: the contents stay as they are
        // A discard keeps these zeros, so its range is written as zeros; a write's data replaces
        // them all.
        data.assign(size, 0);
        if (!(found.entry.flags & discard_flag)) {
            read_exactly(log, data.data(), size, position, log_path);
            position += static_cast<off_t>(size);
        }
        // The sync brings each write to the device before its check starts and before the next
        // write.
        if (pwrite(device, data.data(), size, static_cast<off_t>(found.entry.sector * sector)) !=
                static_cast<ssize_t>(size) ||
            fdatasync(device) != 0)
            fail(device_path);
        // Numbering starts at 1 with the first write after the first mark; flushes and earlier
        // writes are not counted.
        if (checking)
            run_check(check_script, ++writes, last_mark_passed,
                      static_cast<off_t>(found.entry.sector * sector), size);
    }
    std::printf("replay: %llu writes checked\n", static_cast<unsigned long long>(writes));
    return 0;
}
