// Operating-system services of the statements that work on files by name:
// whether this process has a file open through another descriptor.
#pragma once
#include <cstdint>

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
