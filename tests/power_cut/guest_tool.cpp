// The power-cut suite's own helper, run inside the test machine:
//
//   guest_tool unsafe-join         joins the chunks as a careless program
//                                  would: written, renamed, never synced
//   guest_tool removing-join       joins them with every sync, but removes
//                                  the earlier archive before the rename
//   guest_tool commit FILE         writes and syncs FILE alone, which has
//                                  the file system commit its journal
//   guest_tool flush DEVICE        has DEVICE write its cache to the disk
//   guest_tool marks LOG           lists the marks of a dm-log-writes LOG,
//                                  each with its entry's number
//   guest_tool replay LOG DEV FIRST LAST CHECK
//                                  rebuilds DEV from a dm-log-writes LOG:
//                                  every write up to the mark FIRST at once,
//                                  then one write at a time, running the
//                                  shell script CHECK after each, with the
//                                  write's number, the last mark passed,
//                                  and the first byte and number of bytes
//                                  it wrote. A log without the
//                                  mark LAST after FIRST was cut short: it
//                                  is refused before anything is written
//                                  ("record incomplete", status 4), since
//                                  it holds fewer states than the run made.
#include <algorithm>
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

#include "chunk_list.h"
#include "write_log.h"

void fail(const std::string& what)
{
    std::fprintf(stderr, "guest_tool: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

namespace {

void write_all(int descriptor, const char* bytes, std::size_t size, const std::string& what)
{
    while (size > 0) {
        const ssize_t written = write(descriptor, bytes, size);
        if (written <= 0)
            fail(what);
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Writes the chunks' bytes to a new file `unfinished`, as the program's
// lines say; returns its open descriptor.
int copy_chunks(const char* unfinished)
{
    const int archive = open(unfinished, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (archive == -1)
        fail(unfinished);
    std::vector<char> buffer(1 << 16);
    for (const chunk_entry& entry : chunk_list) {
        std::printf("Processing the file: \"%s\"\n", entry.name);
        std::fflush(stdout);
        const int chunk = open(entry.name, O_RDONLY);
        if (chunk == -1)
            fail(entry.name);
        long long left = chunk_byte_count(entry.offset);
        while (left > 0) {
            const ssize_t got = read(chunk, buffer.data(),
                                     static_cast<std::size_t>(std::min<long long>(left, 1 << 16)));
            if (got <= 0)
                fail(entry.name);
            write_all(archive, buffer.data(), static_cast<std::size_t>(got), unfinished);
            left -= got;
        }
        close(chunk);
    }
    return archive;
}

int say_done()
{
    std::printf("\nAll done OK. Press \"Enter\" to exit\n");
    std::fflush(stdout);
    std::getchar();
    return 0;
}

int unsafe_join()
{
    const char* unfinished = "Quorvane.rar.unsafe";
    if (close(copy_chunks(unfinished)) != 0 || rename(unfinished, archive_name) != 0)
        fail(archive_name);
    return say_done();
}

void sync_folder()
{
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder == -1 || fsync(folder) != 0 || close(folder) != 0)
        fail(".");
}

// Named as the program names its own file, so that the checks take it for
// the run's.
int removing_join()
{
    const char* unfinished = "Quorvane.rar.1-1.part";
    const int archive = copy_chunks(unfinished);
    if (fsync(archive) != 0 || close(archive) != 0)
        fail(unfinished);
    sync_folder();
    if (unlink(archive_name) != 0)
        fail(archive_name);
    sync_folder();
    if (rename(unfinished, archive_name) != 0)
        fail(archive_name);
    sync_folder();
    return say_done();
}

int commit(const char* name)
{
    const int file = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (file == -1)
        fail(name);
    write_all(file, "x", 1, name);
    if (fsync(file) != 0 || close(file) != 0)
        fail(name);
    return 0;
}

int flush(const char* device)
{
    const int disk = open(device, O_RDONLY);
    if (disk == -1 || fsync(disk) != 0)
        fail(device);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "unsafe-join" && argc == 2)
        return unsafe_join();
    if (command == "removing-join" && argc == 2)
        return removing_join();
    if (command == "commit" && argc == 3)
        return commit(argv[2]);
    if (command == "flush" && argc == 3)
        return flush(argv[2]);
    if (command == "marks" && argc == 3)
        return list_marks(argv[2]);
    if (command == "replay" && argc == 7)
        return replay(argv[2], argv[3], argv[4], argv[5], argv[6]);
    std::fprintf(
        stderr,
        "usage: guest_tool unsafe-join | removing-join | commit FILE | flush DEVICE | marks LOG | "
        "replay LOG DEV FIRST LAST CHECK\n");
    return 2;
}
