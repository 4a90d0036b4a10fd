// Operating-system services of the statements that work on files by name:
// whether this process has a file open through another descriptor, a delete
// and a rename that cannot hit another file than the one meant, the test of
// a directory, the first directory entry matching a pattern, and an open
// bounded in time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace zad {

// True when a descriptor of this process other than fd refers to the same
// file (device and inode) as fd, or when that cannot be found out.
bool OsFileOpenElsewhere(int32_t fd);

}  // namespace zad

namespace zad {

// open() under a timer of the given seconds: an open that blocks in the
// operating system (a device, a FIFO without a reader) ends with EINTR when
// the timer runs out. The caller's handler, signal mask and pending timer of
// SIGALRM are restored afterwards; a pending timer that ran out meanwhile is
// delivered at once. The descriptor, or -1 with errno.
int32_t OsOpenTimed(const char* name, int32_t flags, uint32_t seconds);

}  // namespace zad

namespace zad {

// Deletes name while it still names the file open as fd: 0, or -1 (errno).
int32_t OsUnlinkIfSame(int32_t fd, const char* name);
// Renames without ever replacing an existing file: in one step where the
// file system can, else a link that refuses an existing name and the removal
// of the old name (undone when that fails). 0; -1 the new name was not made;
// -2 the old name could not be removed.
int32_t OsRenameNoReplace(const char* from, const char* to);
// Writes a whole new file beside `to` under the name `temp` (created, never
// an existing file), forces it to the disk and renames it over `to` in one
// step, so that `to` holds either its old or its new contents. 0; -1 with
// errno, the temporary removed and `to` untouched.
int32_t OsWriteReplace(const char* temp, const char* to, const void* bytes, size_t length);
// Whether the process can change into the directory; it comes back to where
// it was by descriptor, never by name.
bool OsTestDirectory(const char* dir);
// The first entry of the directory, in the order it lists them, that matches
// the pattern (fnmatch, no flags); its own "." and ".." are no entries.
bool OsFirstMatch(const std::string& dir, const std::string& pattern, std::string* match);

}  // namespace zad
