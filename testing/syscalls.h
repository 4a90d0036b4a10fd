// Counts the file system calls the library makes: the program defines the
// C library's read, write, pread, pwrite, lseek, fcntl and fstat, counts each
// call and passes it on, so that a benchmark or a test can tell system calls
// per operation.
// Include it in exactly one file of a program.
#pragma once
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>

namespace syscount {
inline uint64_t gSysCalls = 0;
inline uint64_t SysCalls() { return gSysCalls; }

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace bench

extern "C" {
ssize_t read(int fd, void* buf, size_t n) {
  static auto real = syscount::Real<ssize_t (*)(int, void*, size_t)>("read");
  ++syscount::gSysCalls;
  return real(fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = syscount::Real<ssize_t (*)(int, const void*, size_t)>("write");
  ++syscount::gSysCalls;
  return real(fd, buf, n);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  static auto real = syscount::Real<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  ++syscount::gSysCalls;
  return real(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  static auto real = syscount::Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  ++syscount::gSysCalls;
  return real(fd, buf, n, at);
}
off_t lseek64(int fd, off_t at, int whence) {
  static auto real = syscount::Real<off_t (*)(int, off_t, int)>("lseek64");
  ++syscount::gSysCalls;
  return real(fd, at, whence);
}
int fcntl64(int fd, int cmd, ...) {
  static auto real = syscount::Real<int (*)(int, int, void*)>("fcntl64");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  ++syscount::gSysCalls;
  return real(fd, cmd, arg);
}
int fstat64(int fd, struct stat64* st) {
  static auto real = syscount::Real<int (*)(int, struct stat64*)>("fstat64");
  ++syscount::gSysCalls;
  return real(fd, st);
}
}
