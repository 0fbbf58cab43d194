#include "folder_linux.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

// statx tells without read permission on the folder; a file system that
// reports no such attributes has none. The call is made directly: the C
// library's stand-in on an old kernel reports no attributes.
step_result folder_lets_names_go()
{
    struct statx status {};
    if (syscall(SYS_statx, AT_FDCWD, ".", 0, 0u, &status) != 0)
        return step_failed(last_system_error());
    const bool keeps_every_name =
        (status.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
    return keeps_every_name ? step_failed(no_system_error) : step_done();
}

bool unnamed_files_unsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

void proc_fd_path(char (&path)[32], int descriptor)
{
    // (void): 32 bytes hold the path for any descriptor.
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
}

bool can_be_named_later(int descriptor)
{
    char path[32];
    proc_fd_path(path, descriptor);
    return access(path, F_OK) == 0;
}

step_result link_unnamed_file(int descriptor, const char* name)
{
    char path[32];
    proc_fd_path(path, descriptor);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
        return step_done();
    const step_result through_proc = step_failed(last_system_error());
    if (name_taken(through_proc))
        return through_proc;
    if (linkat(descriptor, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0)
        return step_done();
    const step_result directly = step_failed(last_system_error());
    return name_taken(directly) ? directly : through_proc;
}

unsigned long random_name_tag()
{
    unsigned int tag = 0;
    if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
        timespec now {};
        // (void): every Linux has this clock.
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        tag = static_cast<unsigned int>(now.tv_nsec) ^ static_cast<unsigned int>(now.tv_sec);
    }
    return tag;
}

bool folder_is_on_fat()
{
    // The kernel's magic numbers of vfat and msdos, and of exfat.
    constexpr long fat_magic = 0x4d44;
    constexpr long exfat_magic = 0x2011BAB0;
    struct statfs status {};
    if (statfs(".", &status) != 0)
        return false;
    const long type = static_cast<long>(status.f_type);
    return type == fat_magic || type == exfat_magic;
}

void sync_volume(int on_volume)
{
    // FAT's volume sync writes every block but sends the disk no flush; the
    // file's own sync sends one, and costs nothing more once it is written.
    (void)syncfs(on_volume);
    (void)fsync(on_volume);
}

void sync_current_folder(int on_volume)
{
    const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder != -1 && fsync(folder) == 0;
    // (void): the folder was only read.
    if (folder != -1)
        (void)close(folder);
    if (!synced)
        sync_volume(on_volume);
}
