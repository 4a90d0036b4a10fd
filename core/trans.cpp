// Transaction I/O layer. While no transaction is open every call is the plain
// system call.
#include "core/trans.h"

#include <unistd.h>

#include <cerrno>

#include "core/global.h"

extern "C" {

int32_t TransRead(int32_t fd, void* buffer, uint32_t n) {
  for (;;) {
    ssize_t r = read(fd, buffer, n);
    if (r >= 0 || errno != EINTR) return static_cast<int32_t>(r);
  }
}

int32_t TransWrite(int32_t fd, const void* buffer, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    if (w == 0) { errno = ENOSPC; return -1; }
    done += static_cast<uint32_t>(w);
  }
  return static_cast<int32_t>(n);
}

int64_t TransLseek(int32_t fd, int64_t offset, int32_t whence) {
  return lseek(fd, offset, whence);
}

void FhTransCleanup(void) {}

}  // extern "C"
