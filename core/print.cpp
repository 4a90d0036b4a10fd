// Print files: open, put, flush and close of local streams under the
// whole-file lock and of streams supplied by the host's print callbacks.
#include "core/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dmname.h"
#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/os_files.h"
#include "core/prologue.h"

namespace zad {
namespace {

// The descriptor field of an FCB with an open print stream.
constexpr int32_t kStreamOpen = -1;
constexpr uint32_t kHostFailed = 0xFFFFFFFFu;  // -1 of the put and flush callbacks

void* Stream(const FCB* f) { return f->context; }
bool HostStream(const FCB* f) { return (f->flagsH & kFhHostStream) != 0; }
FILE* LocalStream(const FCB* f) { return static_cast<FILE*>(f->context); }

void* AsArg(uintptr_t v) { return reinterpret_cast<void*>(v); }

char* DupText(const char* s) {
  size_t n = strlen(s) + 1;
  auto* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n)));
  if (p) memcpy(p, s, n);
  return p;
}

// Flush and close of a host stream; the final flag tells the host whether
// the stream ends for good.
uint16_t CloseHostStream(void* stream, uintptr_t final) {
  GlobalFhData* g = pGlobalFhData;
  if (g->printFlush) g->printFlush(stream);
  if (g->printClose == nullptr) return kErrPrintClose;
  return g->printClose(stream, AsArg(final)) == 0 ? 0 : kErrPrintClose;
}

// What the stdio stream of a local print file writes to: its descriptor and
// the geometry of the whole-file lock taken on it.
struct PrintSink {
  int fd;
  uint64_t lockStart, lockLen;
};

ssize_t SinkWrite(void* cookie, const char* buf, size_t n) {
  const int fd = static_cast<PrintSink*>(cookie)->fd;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

// Releases the whole-file lock, then closes the descriptor as every locked
// file is closed: the locks that other descriptors of this process hold on
// the same file stay.
int SinkClose(void* cookie) {
  auto* s = static_cast<PrintSink*>(cookie);
  FCB lock{};
  lock.descriptor = s->fd;
  lock.fileLockStart = s->lockStart;
  lock.fileLockLen = s->lockLen;
  UnlockFH(&lock, 0, 0);
  int r = CloseDescriptor(s->fd);
  OsFree(s);
  return r;
}

uint16_t CloseLocalStream(FCB* f) {
  FILE* s = LocalStream(f);
  bool ok = fflush(s) == 0;
  if (fclose(s) != 0) ok = false;
  return ok ? 0 : kErrPrintClose;
}

// Takes the FCB's whole-file lock on fd and moves it to the end of the file.
uint16_t LockPrintFile(FCB* f, int fd, bool noWait) {
  f->descriptor = fd;
  diagnostic = 0;
  int32_t r = LockFH(f, noWait ? kLockNoWait : kLockWait, 0, SEEK_END);
  f->descriptor = 0;
  if (r == 0) return 0;
  if (noWait) return r == -3 ? kErrPrintLocked : kErrPrintLock;
  return diagnostic == -EINTR ? kPrintInterrupted : kErrPrintLock;
}

// Releases the lock taken on fd for the FCB and closes fd (an open that
// fails after the lock).
void DropLocked(const FCB* f, int fd) {
  FCB lock = *f;
  lock.descriptor = fd;
  UnlockFH(&lock, 0, 0);
  CloseDescriptor(fd);
}

// Clears the FCB after a close. The line buffer goes with it: a cleared FCB
// would otherwise lose the only pointer to it.
const PrintRemoteOps* gRemote = nullptr;

void ClearPrintFcb(FCB* f) {
  OsFree(f->name);
  OsFree(f->bufferAlloc);
  memset(static_cast<void*>(f), 0, sizeof *f);
}

uint16_t OpenLocal(FCB* f, bool overwrite, uint16_t unbuffered, bool noWait, FILE** out) {
  if (f->name == nullptr || f->name[0] == 0) return kErrPrintOpen;
  // Created or appended to; an overwrite truncates only once the lock is held.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_APPEND);
  int fd = OsOpenTimed(f->name, flags, kPrintOpenSeconds);
  if (fd < 0) return kErrPrintOpen;
  if (uint16_t r = LockPrintFile(f, fd, noWait)) {
    CloseDescriptor(fd);
    return r;
  }
  struct stat st;
  // The lock moved the descriptor to the end; the truncated file starts anew.
  if (overwrite && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
    DropLocked(f, fd);
    return kErrPrintOpen;
  }
  // The stream writes through the descriptor (opened to append unless it
  // overwrites) and closes it through the lock layer.
  auto* sink = static_cast<PrintSink*>(OsMalloc(sizeof(PrintSink)));
  if (sink == nullptr) {
    DropLocked(f, fd);
    return kErrNoMemory;
  }
  *sink = PrintSink{fd, f->fileLockStart, f->fileLockLen};
  FILE* s = fopencookie(sink, "w", cookie_io_functions_t{nullptr, SinkWrite, nullptr, SinkClose});
  if (s == nullptr) {
    OsFree(sink);
    DropLocked(f, fd);
    return kErrPrintOpen;
  }
  if (unbuffered == 0) {
    if (f->bufferAlloc == nullptr) {
      f->bufferAlloc = static_cast<uint8_t*>(OsMalloc(kPrintBufferSize));
      f->bufferCap = f->bufferAlloc ? kPrintBufferSize : 0;
    }
    if (f->bufferAlloc == nullptr) {
      FCB lock = *f;
      lock.context = s;
      CloseLocalStream(&lock);
      return kErrNoMemory;
    }
    setvbuf(s, reinterpret_cast<char*>(f->bufferAlloc), _IOLBF, kPrintBufferSize);
  } else {
    setvbuf(s, nullptr, _IONBF, 0);
  }
  *out = s;
  return 0;
}

}  // namespace

void PrintSetRemoteOps(const PrintRemoteOps* ops) { gRemote = ops; }

}  // namespace zad

using namespace zad;

extern "C" {

uint16_t FhOpenP(FCB* f, uint8_t overwrite, uint16_t first, uint16_t unbuffered, uint8_t noWait,
                 uint32_t last) {
  GlobalFhData* g = pGlobalFhData;
  if (f == nullptr) return kErrNotOpen;
  f->conn = nullptr;
  if (f->name != nullptr) {
    std::string work(f->name);
    FmanagerInfo rec;
    // A print name on a data manager opens a spool file there.
    if (FhScanForFmanagerInfo(work.data(), &rec, nullptr, kDmKindPrint) == 1)
      return gRemote ? static_cast<uint16_t>(gRemote->open(f, &rec, overwrite, first, unbuffered,
                                                          noWait, static_cast<uint8_t>(last)))
                     : kErrDmTransport;
  }
  if (f->fileLockLen == 0) FhInitFcb(f);
  f->bufferOffset = 1;
  const char* mode = overwrite ? "w" : "a";

  void* stream = nullptr;
  bool host = false;
  if (g->printOpen != nullptr && !(f->flagsF & kFfOwnStream)) {
    stream = g->printOpen(f->name, mode, AsArg(first), AsArg(last));
    if (stream == nullptr) return kErrPrintOpen;
    host = true;
    if (f->name == nullptr && g->defaultPrintName != nullptr) {
      f->name = DupText(g->defaultPrintName);
      if (f->name == nullptr) {
        CloseHostStream(stream, 1);
        return kErrNoMemory;
      }
      f->nameLen = static_cast<uint16_t>(strlen(f->name) + 1);
    }
  } else {
    FILE* s = nullptr;
    if (uint16_t r = OpenLocal(f, overwrite != 0, unbuffered, noWait != 0, &s)) return r;
    stream = s;
  }
  f->blockLen = unbuffered;
  f->validLen = first;
  FcbSetKind(f, kKindPrint);
  f->mode &= static_cast<uint8_t>(~kModeReopenable);
  if (host)
    f->flagsH |= kFhHostStream;
  else
    f->flagsH &= static_cast<uint8_t>(~kFhHostStream);
  f->context = stream;
  f->descriptor = kStreamOpen;
  return 0;
}

uint16_t FhOpenPfile(FCB* f, uint8_t noWait) {
  if (f == nullptr) return kErrNotOpen;
  if (f->conn != nullptr) return gRemote ? static_cast<uint16_t>(gRemote->reopen(f, noWait)) : kErrDmTransport;
  return FhOpenP(f, 0, f->validLen, f->blockLen, noWait, 1);
}

uint16_t FhPutP(FCB* f, uint8_t c) {
  if (f == nullptr) return kErrNotOpen;
  if (f->conn && gRemote) return static_cast<uint16_t>(gRemote->put(f, c));
  if (f->descriptor == 0) return 0;
  if (FcbKind(f) != kKindPrint || Stream(f) == nullptr) return kErrNotPrint;
  if (HostStream(f)) {
    FhPrintPutFn put = pGlobalFhData->printPut;
    if (put == nullptr || put(AsArg(c), Stream(f)) == kHostFailed) return kErrPrintWrite;
    return 0;
  }
  return putc(c, LocalStream(f)) == EOF ? kErrPrintWrite : 0;
}

uint16_t FhFlushP(FCB* f) {
  if (f == nullptr) return kErrNotOpen;
  if (f->conn && gRemote) return static_cast<uint16_t>(gRemote->flush(f));
  if (f->descriptor == 0) return 0;
  if (FcbKind(f) != kKindPrint || Stream(f) == nullptr) return kErrNotPrint;
  if (HostStream(f)) {
    FhPrintFlushFn flush = pGlobalFhData->printFlush;
    if (flush != nullptr && flush(Stream(f)) == kHostFailed) return kErrPrintWrite;
    return 0;
  }
  return fflush(LocalStream(f)) == 0 ? 0 : kErrPrintWrite;
}

// The line buffer is given back at every close that clears the FCB, so the
// free-buffer argument changes nothing.
uint16_t FhCloseP(FCB* f, uint8_t /*freeBuffer*/, uint8_t closeArgument) {
  if (f == nullptr) return kErrNotOpen;
  if (f->conn && gRemote) return static_cast<uint16_t>(gRemote->close(f, closeArgument));
  UserData* u = pGlobalU;
  if (f->descriptor == 0) {
    // A print FCB a keep-open close kept: once keep-open is off, a close
    // gives back what it still holds.
    if (FcbKind(f) == kKindPrint && (f->mode & kModeReopenable) && u->keepOpenMode == 0)
      ClearPrintFcb(f);
    return 0;
  }
  if (FcbKind(f) != kKindPrint || Stream(f) == nullptr) return kErrNotPrint;
  if (HostStream(f) && closeArgument) return CloseHostStream(Stream(f), 0);
  if (u->keepOpenMode != 0) {
    if (HostStream(f)) return 0;
    uint16_t r = CloseLocalStream(f);
    f->context = nullptr;
    f->descriptor = 0;
    f->mode |= kModeReopenable;
    return r;
  }
  uint16_t r = HostStream(f) ? CloseHostStream(Stream(f), 1) : CloseLocalStream(f);
  ClearPrintFcb(f);
  return r;
}

}  // extern "C"
