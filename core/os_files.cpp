// Open-file checks over the descriptor table of this process.
#include "core/os_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zad {
namespace {

bool SameFile(int fd, const struct stat& want) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
}

}  // namespace

bool OsFileOpenElsewhere(int32_t fd) {
  struct stat want;
  if (fstat(fd, &want) != 0) return true;
  // The kernel lists the open descriptors; without /proc every possible
  // descriptor number is looked at.
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    bool found = false;
    while (struct dirent* e = readdir(d)) {
      char* end = nullptr;
      long n = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != 0 || n == fd || n == own) continue;
      if (SameFile(static_cast<int>(n), want)) {
        found = true;
        break;
      }
    }
    closedir(d);
    return found;
  }
  struct rlimit rl;
  long limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(rl.rlim_cur)
                   : 65536;
  if (limit > 65536) limit = 65536;
  for (long n = 0; n < limit; ++n)
    if (n != fd && fcntl(static_cast<int>(n), F_GETFD) >= 0 && SameFile(static_cast<int>(n), want))
      return true;
  return false;
}

}  // namespace zad
