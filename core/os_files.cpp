// Open-file checks over the descriptor table of this process.
#include "core/os_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zad {
namespace {

// A number that is not an open descriptor fails in fstat and counts as a different file.
bool SameFile(int fd, const struct stat& want) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
}

// The timer only has to interrupt the open; the handler does nothing else.
void OnTimer(int) {}

}  // namespace

bool OsFileOpenElsewhere(int32_t fd) {
  struct stat want;
  if (fstat(fd, &want) != 0) return true;
  // The kernel lists the open descriptors; without /proc every possible
  // descriptor number is looked at.
  if (DIR* d = opendir("/proc/self/fd")) {
    // The listing itself occupies a descriptor, which must not be taken for one of the program's
    // own.
    const int own = dirfd(d);
    bool found = false;
    while (struct dirent* e = readdir(d)) {
      char* end = nullptr;
      long n = strtol(e->d_name, &end, 10);
      // Entries that are not wholly a number, such as "." and "..", are passed over here.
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
  // The cap bounds the scan: a limit of 1048576 still costs at most 65536 probes.
  if (limit > 65536) limit = 65536;
  for (long n = 0; n < limit; ++n)
    if (n != fd && fcntl(static_cast<int>(n), F_GETFD) >= 0 && SameFile(static_cast<int>(n), want))
      return true;
  return false;
}

int32_t OsOpenTimed(const char* name, int32_t flags, uint32_t seconds) {
  struct sigaction mine {}, host {};
  mine.sa_handler = OnTimer;
  sigemptyset(&mine.sa_mask);
  mine.sa_flags = 0;  // no SA_RESTART: the blocked open must return
  // Nothing has been changed yet at this point, so there is nothing to restore.
  if (sigaction(SIGALRM, &mine, &host) != 0) return -1;
  sigset_t alrm, hostMask;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  // A host that blocks SIGALRM would otherwise keep the timer from interrupting the open.
  sigprocmask(SIG_UNBLOCK, &alrm, &hostMask);
  const auto start = std::chrono::steady_clock::now();
  // alarm() returns the seconds left on the host's timer, which this call replaces; 0 means none
  // was running. With seconds 0 no timer is set and the open is unbounded.
  const unsigned pending = alarm(seconds);
  int fd = open(name, flags, 0666);
  const int e = errno;
  // The timer is stopped before the host's handler returns, so that a late expiry of this timer
  // does not reach that handler.
  alarm(0);
  sigprocmask(SIG_SETMASK, &hostMask, nullptr);
  sigaction(SIGALRM, &host, nullptr);
  if (pending != 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // Rounded up to whole seconds: after 1200 ms, spent is 2, and a host timer with 5 seconds left
    // is set again to 3. With 2 left it is due, and the signal is raised at once, now under the
    // host's handler.
    const unsigned spent = static_cast<unsigned>((ms + 999) / 1000);
    if (pending > spent)
      alarm(pending - spent);
    else
      raise(SIGALRM);
  }
  errno = e;
  return fd;
}

int32_t OsUnlinkIfSame(int32_t fd, const char* name) {
  struct stat opened, named;
  if (fstat(fd, &opened) != 0 || stat(name, &named) != 0) return -1;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    // ESTALE tells a name that now leads to another file from a failed status call.
    errno = ESTALE;
    return -1;
  }
  return unlink(name);
}

int32_t OsRenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only errors that mean the call or its flag is not supported lead to the link; an existing
  // target gives EEXIST and ends here.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  if (link(from, to) != 0) return -1;
  if (unlink(from) != 0) {
    const int e = errno;
    // For a moment the file has both names; taking the new one back restores the starting state,
    // and errno keeps the reason why the old name stayed.
    unlink(to);
    errno = e;
    return -2;
  }
  return 0;
}

int32_t OsWriteReplace(const char* temp, const char* to, const void* bytes, size_t length) {
  // With O_EXCL a leftover temp makes the open fail, and that file is not removed, since the
  // return comes before the cleanup.
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // The new file keeps the permissions of the one it replaces.
  struct stat old;
  if (stat(to, &old) == 0) (void)fchmod(fd, old.st_mode & 07777);
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  bool ok = true;
  while (ok && done < length) {
    ssize_t w = write(fd, p + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false;
    else done += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (ok && fsync(fd) != 0) ok = false;
  int e = errno;
  // A close error counts only when nothing failed earlier, so errno reports the first failure.
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(temp, to) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(temp);
    errno = e;
    return -1;
  }
  return 0;
}

// The current directory belongs to the whole process: between chdir and fchdir, relative names
// used by other threads resolve in dir. A failed return also gives false.
bool OsTestDirectory(const char* dir) {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return false;
  bool ok = chdir(dir) == 0;
  if (ok && fchdir(here) != 0) ok = false;
  close(here);
  return ok;
}

bool OsFirstMatch(const std::string& dir, const std::string& pattern, std::string* match) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // With no flags "*" also matches names with a leading dot, such as ".profile". The name is
    // copied out before closedir, which ends the life of the entry.
    if (fnmatch(pattern.c_str(), e->d_name, 0) == 0) {
      *match = e->d_name;
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace zad
