// The least a program can do to put a finished archive in place as safely
// as quorvane-join does on Linux, for bench/run to measure the join
// against: the kernel copies the archive (copy_file_range) into a new file
// beside the target, which is synced, renamed over the target, and the
// folder synced.
//
//   floor SOURCE TARGET      (TARGET a name in the current folder)
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char* what)
{
    std::perror(what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: floor SOURCE TARGET\n", stderr);
        return 2;
    }
    const int source = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (source == -1 || fstat(source, &status) != 0)
        return fail(argv[1]);

    char unfinished[4096];
    std::snprintf(unfinished, sizeof unfinished, "%s.%ld.floor", argv[2],
                  static_cast<long>(getpid()));
    const int target = open(unfinished, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (target == -1)
        return fail(unfinished);

    for (off_t left = status.st_size; left > 0;) {
        const ssize_t copied =
            copy_file_range(source, nullptr, target, nullptr, static_cast<size_t>(left), 0);
        if (copied <= 0)
            return fail("copy_file_range");
        left -= copied;
    }
    if (fsync(target) != 0 || close(target) != 0)
        return fail(unfinished);
    if (rename(unfinished, argv[2]) != 0)
        return fail("rename");
    const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1 || fsync(folder) != 0)
        return fail(".");
    close(folder);
    close(source);
    return 0;
}
