// Operating-system layer: file copy, file identity, names of host and user.
#include "core/os.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/global.h"
#include "core/host.h"
#include "core/lock.h"

namespace zad {
uint64_t gFileSysCalls = 0;

bool OsFileSize(int32_t fd, uint64_t* size) {
  CountSysCall();
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE)) {
    *size = sx.stx_size;
    return true;
  }
  // A kernel (or a system-call filter) without statx, or one that left the
  // size out, is asked the whole status; a bad descriptor fails there too.
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}
}  // namespace zad

namespace {

char* DupText(const char* s) {
  size_t n = strlen(s) + 1;
  auto* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n)));
  if (p) memcpy(p, s, n);
  return p;
}

// read() and write() that go on after EINTR and short transfers of write.
ssize_t ReadSome(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

bool WriteAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" {

int32_t OsCopyFile(const char* source, const char* destination) {
  if (source == nullptr || *source == 0) return 0;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  // The destination is truncated only once it is known to be another file:
  // a copy onto the source itself (through any name or link) would empty it.
  int out = open(destination, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (out >= 0 && UnixCheckFileByInode(in, out) != 1) {
    zad::CloseDescriptor(out);
    out = -1;
  }
  if (out >= 0 && ftruncate(out, 0) != 0) {
    zad::CloseDescriptor(out);
    out = -1;
  }
  if (out < 0) {
    zad::CloseDescriptor(in);
    return -1;
  }
  bool ok = true;
  uint8_t block[4096];
  for (;;) {
    ssize_t r = ReadSome(in, block, sizeof block);
    if (r < 0) { ok = false; break; }
    if (r > 0 && !WriteAll(out, block, static_cast<size_t>(r))) { ok = false; break; }
    if (r < static_cast<ssize_t>(sizeof block)) break;
  }
  // Either file may be open elsewhere in this process with locks on it.
  if (zad::CloseDescriptor(in) != 0) ok = false;
  if (zad::CloseDescriptor(out) != 0) ok = false;
  return ok ? 0 : -1;
}

int32_t UnixCheckFileByInode(int32_t fd1, int32_t fd2) {
  struct stat a, b;
  if (fstat(fd1, &a) != 0 || fstat(fd2, &b) != 0) return -1;
  return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ? 0 : 1;
}

void OsSetupTheNames(void) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return;
  if (g->hostName == nullptr) {
    struct utsname u;
    if (uname(&u) == 0) g->hostName = DupText(u.nodename);
  }
  if (g->userName == nullptr) {
    // The name of the effective user, as cuserid() gives it.
    struct passwd pw, *res = nullptr;
    char buf[1024];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res &&
        res->pw_name && *res->pw_name)
      g->userName = DupText(res->pw_name);
  }
}

int32_t FhGetUserName(char* destination, uint32_t size) {
  if (destination == nullptr || size == 0) return 0;
  destination[0] = 0;
  const char* n = getlogin();
  if (n) {
    size_t len = strnlen(n, size - 1);
    memcpy(destination, n, len);
    destination[len] = 0;
  }
  return 0;
}

char* itoa(int32_t value, char* destination, int32_t base) {
  if (value == 0 || base < 2 || base > 16) {
    destination[0] = '0';
    destination[1] = 0;
    return destination;
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char tmp[34];
  int n = 0;
  // Magnitude as unsigned so that the most negative value works too.
  uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  while (mag) {
    tmp[n++] = kDigits[mag % static_cast<uint32_t>(base)];
    mag /= static_cast<uint32_t>(base);
  }
  char* p = destination;
  if (value < 0) *p++ = '-';
  while (n) *p++ = tmp[--n];
  *p = 0;
  return destination;
}

uint32_t OsCheckForEvent(uint8_t) { return 1; }
uint32_t FhInitForMutiThread(uint8_t) { return 1; }

}  // extern "C"
