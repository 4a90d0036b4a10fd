// Stream handles: byte-stream access to whole files (open, read, write, seek,
// close) without records, buffers, transactions or per-statement locks. The
// XML file engine reads and writes its documents and schemas through them.
// A handle is valid only while it is in the list of open handles (slot 91 of
// the global block); every call looks it up there first, so a stale or made-up
// handle value is answered with detail 9 and never dereferenced.
#pragma once
#include <cstdint>

struct FmanagerInfo;

struct StreamHandle {
  StreamHandle* next;  // list link, newest first
  void* remote;        // the data-manager client's context; null for a local file
  int32_t descriptor;  // local file
  char* name;          // owned: the resolved name of a local file, or null
};

// Handle values as callers hold them: the handle's address, -1 for none.
typedef intptr_t FhStreamHandle;
constexpr FhStreamHandle kNoStream = -1;

// Open modes (the bits 0x70 of the open options).
constexpr uint32_t kStreamExclusive = 0x10;  // read-write, exclusive open marker
constexpr uint32_t kStreamRead = 0x40;       // read-only

// Detail numbers in the host error-number cell.
constexpr int32_t kStreamNoOpen = 2;      // the name could not be opened
constexpr int32_t kStreamBadHandle = 9;   // not an open handle
constexpr int32_t kStreamNoMemory = 12;   // no memory for the handle
constexpr int32_t kStreamMarker = 13;     // the exclusive marker was refused

namespace zad {
// The stream requests of the data-manager client. The client installs them;
// without them a data-manager name or a redirect file cannot be opened (I81
// in the host error cell) and no remote handle exists. Each returns what the
// stream call returns and leaves its own detail in the error cell on failure.
struct StreamRemoteOps {
  // Fills h->remote: 0, or -1.
  int32_t (*open)(StreamHandle* h, const FmanagerInfo* rec, uint32_t mode, uint8_t create,
                  uint32_t* ctime, uint32_t* mtime);
  int32_t (*read)(StreamHandle* h, void* buffer, uint32_t n);
  int32_t (*write)(StreamHandle* h, const void* buffer, uint32_t n);
  int64_t (*lseek)(StreamHandle* h, uint32_t offset, int32_t origin);
  int32_t (*close)(StreamHandle* h);  // the close's result, or -1
};
void StreamSetRemoteOps(const StreamRemoteOps* ops);
}  // namespace zad

extern "C" {
// Opens a whole file as a stream: the handle, or -1 with a detail number in
// the host error cell. ctime and mtime (may be null) receive the file's last
// status-change and modification times in seconds, 0 when unknown.
FhStreamHandle FhOpenVorWithInfo(const char* name, uint32_t mode, uint8_t create, uint32_t* ctime,
                                 uint32_t* mtime);
FhStreamHandle FhOpenVor(const char* name, uint32_t mode, uint8_t create);
int32_t FhRead(FhStreamHandle h, void* buffer, uint32_t n);
int32_t FhWrite(FhStreamHandle h, const void* buffer, uint32_t n);
// The offset is an unsigned 32-bit number; origin 0 start, 1 current, 2 end.
int64_t FhLseek(FhStreamHandle h, uint32_t offset, int32_t origin);
// 0 (destination holds the name, empty when the handle has none) or -1.
int32_t FhGetFileName(FhStreamHandle h, char* destination);
int32_t FhClose(FhStreamHandle h);
int32_t FhCloseAll(void);
}
