// Stream handles: the list of open handles, the open of a local file (with
// its exclusive marker and the redirect-file check) or of a data-manager
// file, and the byte-stream calls on either.
#include "core/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/dmname.h"
#include "core/global.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/prologue.h"
#include "core/text.h"

namespace zad {
namespace {

const StreamRemoteOps* gRemote = nullptr;

// The open handle with this value, or null (detail 9 in the error cell).
StreamHandle* Find(FhStreamHandle value) {
  for (StreamHandle* h = pGlobalFhData ? pGlobalFhData->streams : nullptr; h; h = h->next)
    if (reinterpret_cast<FhStreamHandle>(h) == value) return h;
  SetErrCell(kStreamBadHandle);
  return nullptr;
}

void FreeHandle(StreamHandle* h) {
  OsFree(h->name);
  OsFree(h);
}

// Opens the data-manager file of rec into h: true on success. Without a
// data-manager client the open fails with I81.
bool RemoteOpen(StreamHandle* h, const FmanagerInfo* rec, uint32_t mode, uint8_t create,
                uint32_t* ctime, uint32_t* mtime) {
  if (gRemote == nullptr || gRemote->open == nullptr) {
    SetErrCell(kErrDmTransport);
    return false;
  }
  return gRemote->open(h, rec, mode, create, ctime, mtime) == 0;
}

// Whether the open file is a redirect file; rec then holds its record.
bool IsRedirect(int32_t fd, FmanagerInfo* rec) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size != kFmiSize && size != kFmiShortSize) return false;
  uint8_t head[kFmiSize];
  ssize_t n;
  do {
    n = pread(fd, head, size, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size) &&
         FhCheckForMfdSize(static_cast<uint32_t>(size), 0, head) &&
         FmiDecode(head, static_cast<size_t>(size), rec);
}

// Opens the local file into h: true, or false with the detail set.
bool LocalOpen(StreamHandle* h, char* name, uint32_t mode, uint8_t create) {
  GlobalFhData* g = pGlobalFhData;
  const bool exclusive = mode == kStreamExclusive;
  int flags = mode == kStreamRead ? O_RDONLY : O_RDWR;
  if (exclusive) flags |= O_EXCL;
  // An exclusive open truncates only once it holds the marker: an open that
  // another process's marker refuses must leave the file as it was.
  if (create) flags |= O_CREAT | (exclusive ? 0 : O_TRUNC);
  FCB scratch{};
  const uint8_t opt3 = g->opt3;
  if (exclusive) g->opt3 = 1;
  const int32_t fd = FhPathOpen(&scratch, name, flags | O_CLOEXEC, kStoreAlloc);
  g->opt3 = opt3;
  if (fd < 0) {
    OsFree(scratch.name);
    SetErrCell(kStreamNoOpen);
    return false;
  }
  scratch.descriptor = fd;
  if (exclusive) {
    scratch.mode = kModeExclusive;
    // A refused marker frees the scratch FCB and closes the descriptor.
    if (TextLock(&scratch) != 0) {
      SetErrCell(kStreamMarker);
      return false;
    }
    if (create && ftruncate(fd, 0) != 0) {
      TxtFree(&scratch);
      SetErrCell(kStreamNoOpen);
      return false;
    }
  }
  if (scratch.name) {
    const size_t n = strlen(scratch.name) + 1;
    if ((h->name = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n)))) != nullptr)
      memcpy(h->name, scratch.name, n);
    OsFree(scratch.name);
  }
  // Where a relative name was found matters to a keep-open FCB, not to a
  // stream.
  OsFree(scratch.openDir);
  // The stream's writes reach the file through a descriptor the lock table
  // does not track: a record cache of this process on the file must not
  // outlive them.
  if (mode != kStreamRead) EndOtherRecordCaches(fd);
  h->descriptor = fd;
  return true;
}

}  // namespace

void StreamSetRemoteOps(const StreamRemoteOps* ops) { gRemote = ops; }

}  // namespace zad

using namespace zad;

extern "C" {

FhStreamHandle FhOpenVorWithInfo(const char* name, uint32_t mode, uint8_t create, uint32_t* ctime,
                                 uint32_t* mtime) {
  GlobalFhData* g = pGlobalFhData;
  auto* h = static_cast<StreamHandle*>(OsMalloc(sizeof(StreamHandle)));
  if (h == nullptr) {
    SetErrCell(kStreamNoMemory);
    return kNoStream;
  }
  memset(h, 0, sizeof *h);
  mode &= kOpenModeMask;
  // The name is worked on in place by the name layer; the caller's stays.
  char work[kNameMax];
  if (name == nullptr || strlen(name) >= kNameMax) {
    OsFree(h);
    SetErrCell(kStreamNoOpen);
    return kNoStream;
  }
  memcpy(work, name, strlen(name) + 1);
  FmanagerInfo rec;
  bool remote = false;
  if (!g->localMode && FhScanForFmanagerInfo(work, &rec, nullptr, kDmKindStream)) {
    if (!RemoteOpen(h, &rec, mode, create, ctime, mtime)) {
      OsFree(h);
      return kNoStream;
    }
    remote = true;
  } else {
    if (!LocalOpen(h, work, mode, create)) {
      OsFree(h);
      return kNoStream;
    }
    if (!g->localMode && !create && IsRedirect(h->descriptor, &rec)) {
      CloseDescriptor(h->descriptor);
      h->descriptor = 0;
      OsFree(h->name);
      h->name = nullptr;
      if (!RemoteOpen(h, &rec, mode, create, ctime, mtime)) {
        OsFree(h);
        return kNoStream;
      }
      remote = true;
    } else {
      lseek(h->descriptor, 0, SEEK_SET);
    }
  }
  if (!remote && (ctime || mtime)) {
    struct stat st;
    const bool known = fstat(h->descriptor, &st) == 0;
    if (ctime) *ctime = known ? static_cast<uint32_t>(st.st_ctime) : 0;
    if (mtime) *mtime = known ? static_cast<uint32_t>(st.st_mtime) : 0;
  }
  h->next = g->streams;
  g->streams = h;
  return reinterpret_cast<FhStreamHandle>(h);
}

FhStreamHandle FhOpenVor(const char* name, uint32_t mode, uint8_t create) {
  return FhOpenVorWithInfo(name, mode, create, nullptr, nullptr);
}

int32_t FhRead(FhStreamHandle value, void* buffer, uint32_t n) {
  StreamHandle* h = Find(value);
  if (h == nullptr) return -1;
  if (h->remote) return gRemote->read(h, buffer, n);
  for (;;) {
    const ssize_t r = read(h->descriptor, buffer, n);
    if (r >= 0 || errno != EINTR) return static_cast<int32_t>(r);
  }
}

int32_t FhWrite(FhStreamHandle value, const void* buffer, uint32_t n) {
  StreamHandle* h = Find(value);
  if (h == nullptr) return -1;
  if (h->remote) return gRemote->write(h, buffer, n);
  for (;;) {
    const ssize_t r = write(h->descriptor, buffer, n);
    if (r >= 0 || errno != EINTR) return static_cast<int32_t>(r);
  }
}

int64_t FhLseek(FhStreamHandle value, uint32_t offset, int32_t origin) {
  StreamHandle* h = Find(value);
  if (h == nullptr) return -1;
  if (h->remote) return gRemote->lseek(h, offset, origin);
  return lseek(h->descriptor, static_cast<off_t>(offset), origin);
}

int32_t FhGetFileName(FhStreamHandle value, char* destination) {
  destination[0] = 0;
  StreamHandle* h = Find(value);
  if (h == nullptr) return -1;
  if (h->name) strcpy(destination, h->name);
  return 0;
}

int32_t FhClose(FhStreamHandle value) {
  StreamHandle* h = Find(value);
  if (h == nullptr) return -1;
  int32_t r = 0;
  if (h->remote)
    r = gRemote->close(h);
  else
    r = CloseDescriptor(h->descriptor);
  for (StreamHandle** pp = &pGlobalFhData->streams; *pp; pp = &(*pp)->next) {
    if (*pp == h) {
      *pp = h->next;
      break;
    }
  }
  FreeHandle(h);
  return r;
}

int32_t FhCloseAll(void) {
  while (pGlobalFhData && pGlobalFhData->streams)
    FhClose(reinterpret_cast<FhStreamHandle>(pGlobalFhData->streams));
  return 0;
}

}  // extern "C"
