// Operating-system services of the statements that work on files by name:
// whether this process has a file open through another descriptor.
#pragma once
#include <cstdint>

namespace zad {

// True when a descriptor of this process other than fd refers to the same
// file (device and inode) as fd, or when that cannot be found out.
bool OsFileOpenElsewhere(int32_t fd);

}  // namespace zad
