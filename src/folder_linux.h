// What the current folder, its file system and the kernel allow the
// archive's file on Linux. Holds no state.
#pragma once

#include "system_error.h"

// In an append-only (or immutable) folder a name, once made, can neither be
// renamed nor removed: a file of the run's own given a name there would
// outlive the run. Done when the folder lets names go; not done, with
// no_system_error, when its flags say it keeps every name, or with the
// system's code when they cannot be read.
step_result folder_lets_names_go();

// What O_TMPFILE fails with where the file system or kernel cannot make
// unnamed files; any other error (a full disk, a read-only or deleted
// folder) is real and would stop a named file too.
bool unnamed_files_unsupported(int error);

// "/proc/self/fd/<descriptor>", through which an unnamed file can be linked.
void proc_fd_path(char (&path)[32], int descriptor);

// An unnamed file can only be given a name later if /proc shows it, or if
// the process may link it directly; the latter is not known in advance, so
// only the former is relied on.
bool can_be_named_later(int descriptor);

// Gives the unnamed file behind `descriptor` the name `name`: through
// /proc, which needs no privilege, or else directly (AT_EMPTY_PATH, which
// needs CAP_DAC_READ_SEARCH). When both fail, the first says why: the
// second fails as well for want of the privilege.
step_result link_unnamed_file(int descriptor, const char* name);

// Makes names unique across pid namespaces, where two runs in one shared
// folder can have the same process id.
unsigned long random_name_tag();

// Whether the current folder is on FAT or exFAT, which keep a file's size
// and first cluster in its folder entry (see own_name_linux.cpp
// for what that asks of a rename over an earlier archive). No when it
// cannot be told.
bool folder_is_on_fat();

// The two syncs that make a name in the current folder durable, both made
// through `on_volume`, a descriptor of the run's own on the folder's file
// system: the folder is not always the run's to read (mode 0300), and any
// descriptor on a file system serves syncfs. Neither outcome is looked at.
// Not every file system can sync a folder. And syncfs reports a write-back
// error of any file on the file system since the descriptor was opened,
// any program's, so it says nothing certain of the archive, whose own
// bytes were synced and checked before it took the name; by then the
// complete archive is in place, the earlier one gone, and an error line
// would tell the user that the archive is not there when it is.

// Writes everything of the file system to the disk, and has the disk write
// out its cache: on FAT the entry of a renamed file, which its folder's
// sync leaves out.
void sync_volume(int on_volume);

// Makes the names in the current folder durable: by the folder's own sync,
// or, where the folder cannot be opened for reading or refuses its sync,
// by the whole file system's.
void sync_current_folder(int on_volume);
