// The unfinished archive on Windows. Its states, and the calls that move
// between them (the file is without its mark for deletion only while
// archive_lock is held):
//
//   no_file --create_unfinished_archive--> marked   (CREATE_NEW, then marked for deletion)
//   no_file --create_unfinished_archive--> no_file  (could not be marked: removed at once)
//      ... or, where even that removal fails, unremoved_name set
//   marked --put_archive_in_place--------> in_place (flushed, unmarked, renamed over the archive,
//                                                     flushed again)
//   marked --a failed rename-------------> marked   (the mark put back)
//      ... or, where the mark cannot be put back, unremoved_name set
//   marked --discard, or any end---------> no_file  (the system removes it with its handle)
//   unremoved_name --discard-------------> no_file  (removed by name, else named to the user)
//   unremoved_name --any interruption----> no_file  (removed by name, else named to the user)
//
// Unmarked and closed, the file is under its name unheld, through the wait
// for Enter too: a removal by name removes only the run's own file
// (own_file_win32.cpp says how).
//
// Marked for deletion, the file goes when its last handle closes, whatever
// ends the process (End task and TerminateProcess included), and no other
// program can open it meanwhile: it is shared with no one. The handle is
// flushed before the rename, so a crash never leaves the archive's name on
// missing bytes, and again after it, through the same handle, so that "All
// done OK" means on the disk. That rests on what Microsoft documents, not
// on a power cut made here: its page on NtFlushBuffersFileEx says a flush
// with no flags (what FlushFileBuffers asks for) writes the file's data and
// pending metadata, its new name among them, and flushes the device, on
// NTFS, ReFS, FAT and exFAT; and its published FAT driver (the fastfat
// sample, flush.c, FatCommonFlushBuffers) writes the file's folder entry
// and its parents' on that flush. Once renamed the archive is in place and
// the earlier one gone: the second flush's outcome and the close's are not
// looked at, since an error line would tell the user that the complete
// archive is not there when it is.
#include "unfinished_archive.h"

#include <cstdio>
#include <iostream>

#include <windows.h>

#include "chunk_list.h"
#include "own_file_win32.h"
#include "unfinished_archive_win32.h"

namespace {

// There is one unfinished archive per run.
unfinished_archive the_archive;

// Held whenever the archive exists without its mark: from its creation to
// the mark, and while the mark is lifted for the rename; and while a
// discard removes a file left unmarked. The console control handler, which
// runs on a thread of its own, takes it before it ends the process, so it
// never ends the run in such a moment, and finds unremoved_name as the
// last holder left it. Ready before anything can take it.
SRWLOCK archive_lock = SRWLOCK_INIT;

// Holds archive_lock for as long as it lives, so that no return can
// forget to let it go.
class archive_lock_held {
public:
    archive_lock_held() { AcquireSRWLockExclusive(&archive_lock); }
    ~archive_lock_held() { ReleaseSRWLockExclusive(&archive_lock); }
    archive_lock_held(const archive_lock_held&) = delete;
    archive_lock_held& operator=(const archive_lock_held&) = delete;
};

// A name of the run's own is "Quorvane.rar.<process id>.part", or
// "Quorvane.rar.<process id>-<n>.part" when that is taken: by a file that
// a run ended by force (End task, a power cut) left behind and whose
// process id this run now has, or, in a shared folder, by a run on another
// machine with the same process id. A folder that calls every name taken
// ends the run with the archive error rather than keep it trying.
constexpr int fresh_name_attempts = 100;

// Another program (an indexer, a virus scanner, a viewer) may hold the
// earlier archive open for a moment; the rename is tried again meanwhile.
constexpr int rename_attempts = 20;
constexpr DWORD rename_retry_delay_ms = 100;

// Tells the file system the archive's final size at once, so that it need
// not extend the file block by block. Only a hint: not examined.
void reserve_complete_size(HANDLE handle)
{
    FILE_ALLOCATION_INFO allocation {};
    allocation.AllocationSize.QuadPart = complete_archive_size();
    (void)SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation);
}

// Windows 10's FileDispositionInfoEx, and its flags DELETE, POSIX_SEMANTICS
// and IGNORE_READONLY_ATTRIBUTE: the headers declare them only for programs
// that require Windows 10, and older systems refuse the call.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD delete_now_even_if_read_only = 0x1 | 0x2 | 0x10;

void remember_to_remove(unfinished_archive& archive, const char* name)
{
    // (void): sized for the longest name the run makes.
    (void)std::snprintf(archive.unremoved_name, sizeof archive.unremoved_name, "%s", name);
}

// Removes a new file that could not be marked, so that no ended run can
// leave it: at once through its handle where Windows can, else by name
// once it is closed, else by a failed run's discard.
void remove_unmarked_file(unfinished_archive& archive, HANDLE handle, const char* name)
{
    DWORD flags = delete_now_even_if_read_only;
    const bool removed =
        SetFileInformationByHandle(handle, file_disposition_info_ex, &flags, sizeof flags) != 0;
    // (void): the handle is valid; the removal is checked below.
    (void)CloseHandle(handle);
    if (!removed && !remove_own_file(archive, name).done)
        remember_to_remove(archive, name);
}

// Creates and marks the file `name`, and makes it the archive's. CREATE_NEW
// fails on any existing name, a link included, which is then neither
// followed nor touched; the file is shared with no one.
step_result create_marked_file(unfinished_archive& archive, const char* name)
{
    const archive_lock_held held;
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return step_failed(last_system_error());
    const step_result identified = take_identity(archive, handle);
    const step_result marked = mark_even_if_read_only(handle);
    if (!marked.done) {
        remove_unmarked_file(archive, handle, name);
        return marked;
    }
    if (!identified.done) {
        // (void): marked, the file goes with its handle.
        (void)CloseHandle(handle);
        return identified;
    }
    archive.handle = handle;
    // (void): sized for the longest name the run makes.
    (void)std::snprintf(archive.name, sizeof archive.name, "%s", name);
    return marked;
}

// The holders are the programs that open the earlier archive by its name
// (viewers, indexers, virus scanners). Windows refuses a rename over a file
// that one holds open without sharing its deletion with
// ERROR_ACCESS_DENIED, not only with a sharing or lock violation; a rename
// denied for another reason costs only the two seconds of attempts, then
// the run stops with that reason.
bool held_by_another_program(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
}

// Lifts the mark, renames, and puts the mark back if the rename failed.
// A mark that cannot be put back leaves a file that its handle's close
// would not remove: the run then removes it by name.
step_result unmark_and_rename_once(unfinished_archive& archive)
{
    const archive_lock_held held;
    const step_result unmarked = mark_for_deletion(archive.handle, false);
    if (!unmarked.done)
        return unmarked;
    const step_result renamed = rename_to_archive(archive.handle);
    if (!renamed.done && !mark_for_deletion(archive.handle, true).done)
        remember_to_remove(archive, archive.name);
    return renamed;
}

step_result unmark_and_rename(unfinished_archive& archive)
{
    for (int attempt = 1;; ++attempt) {
        const step_result renamed = unmark_and_rename_once(archive);
        if (renamed.done || attempt == rename_attempts || !held_by_another_program(renamed.error) ||
            archive.unremoved_name[0] != '\0')
            return renamed;
        Sleep(rename_retry_delay_ms);
    }
}

// Closes the handle, and removes by name a file left without its mark.
// Not done while that file is still there. Called with archive_lock held.
step_result remove_unmarked_by_name(unfinished_archive& archive)
{
    // Marked for deletion: closing the last handle removes it. (void): the
    // handle is valid, and a file left unmarked is removed by name below.
    if (archive.handle != INVALID_HANDLE_VALUE) {
        (void)CloseHandle(archive.handle);
        archive.handle = INVALID_HANDLE_VALUE;
    }
    if (archive.unremoved_name[0] == '\0')
        return step_done();
    const step_result removed = remove_own_file(archive, archive.unremoved_name);
    if (removed.done)
        archive.unremoved_name[0] = '\0';
    return removed;
}

// Ctrl+C, Ctrl+Break, a closed console window, logoff or shutdown end the
// run with the status of an interrupted console program, as the system's
// own handler would (wine's ends it with 0, which reads as success). The
// system then removes a marked archive with its handle; a file left
// without its mark is removed here by name, and named to the user if it
// stays, as a failed run's discard does. The process ends without the C
// runtime's exit, which would write out again what the main thread may be
// writing at this moment; every line is flushed as it is written.
BOOL WINAPI end_interrupted_run(DWORD)
{
    AcquireSRWLockExclusive(&archive_lock);
    if (the_archive.unremoved_name[0] != '\0') {
        const step_result removed = remove_unmarked_by_name(the_archive);
        if (!removed.done)
            report_unfinished_archive_left(removed.error);
    }
    // (void): ending the process it runs in does not return. Should the
    // system refuse, ExitProcess ends it all the same, with the same status
    // and the lock still held, only after the runtime's own clean-up.
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace

step_result remove_unfinished_archive_on_interruption()
{
    if (SetConsoleCtrlHandler(end_interrupted_run, TRUE) == 0)
        return step_failed(last_system_error());
    return step_done();
}

step_result create_unfinished_archive(unfinished_archive*& archive)
{
    const unsigned long process_id = GetCurrentProcessId();
    for (int attempt = 0;; ++attempt) {
        char name[unfinished_archive_name_size];
        // (void): sized for the longest process id and attempt.
        if (attempt == 0)
            (void)std::snprintf(name, sizeof name, "%s.%lu.part", archive_name, process_id);
        else
            (void)std::snprintf(name, sizeof name, "%s.%lu-%d.part", archive_name, process_id,
                                attempt);
        const step_result created = create_marked_file(the_archive, name);
        if (name_taken(created) && attempt + 1 < fresh_name_attempts)
            continue;
        if (!created.done)
            return created;
        reserve_complete_size(the_archive.handle);
        archive = &the_archive;
        return created;
    }
}

step_result put_archive_in_place(unfinished_archive& archive)
{
    if (!FlushFileBuffers(archive.handle))
        return step_failed(last_system_error());
    const step_result renamed = unmark_and_rename(archive);
    if (!renamed.done)
        return renamed;
    // (void) on both: in place (see the head).
    (void)FlushFileBuffers(archive.handle);
    (void)CloseHandle(archive.handle);
    archive.handle = INVALID_HANDLE_VALUE;
    return step_done();
}

// A failed creation has left nothing open, but perhaps a name to remove:
// the archive is the run's one unfinished archive either way.
step_result discard_unfinished_archive()
{
    const archive_lock_held held;
    return remove_unmarked_by_name(the_archive);
}

void report_unfinished_archive_left(system_error_code why)
{
    std::cerr.flush();
    // (void): a console that cannot be written to has nowhere to be told.
    (void)std::fprintf(stderr, left_behind_format, the_archive.unremoved_name);
    (void)std::fflush(stderr);
    write_system_reason(why);
}
