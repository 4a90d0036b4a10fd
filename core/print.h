// Print files: character output streams to a local file or device (a stdio
// stream under the whole-file lock, positioned at its end) or to a stream the
// host's print callbacks supply (slots 10 and 21-23 of the global block).
//
// An open print FCB (kind 0x180) keeps
//   context      the stream: the stdio FILE, or the host's handle
//   descriptor   -1 while a stream is open, 0 when there is none
//   flags H      kFhHostStream when the host's callback opened it: the stream
//                is written and closed through the callbacks, whatever the
//                callbacks or flags F bit 7 say later
//   bufferAlloc  the 8192-byte line buffer of a buffered local stream
//   blockLen     the unbuffered flag of the open, validLen its first argument
#pragma once
#include <cstdint>

#include "core/dmname.h"

struct FCB;

namespace zad {
constexpr uint16_t kErrPrintLocked = 0x5301;   // S01 locked by another process (no-wait open)
constexpr uint16_t kErrPrintOpen = 0x5310;     // S10 the file could not be opened
constexpr uint16_t kErrPrintClose = 0x5312;    // S12 the close failed
constexpr uint16_t kErrPrintWrite = 0x5315;    // S15 a put or flush failed
constexpr uint16_t kErrNotPrint = 0x5316;      // S16 not a print file
constexpr uint16_t kErrPrintLock = 0x5320;     // S20 the lock call failed
constexpr uint16_t kPrintInterrupted = 1;      // a waiting open was interrupted
constexpr uint32_t kPrintBufferSize = 8192;
constexpr uint32_t kPrintOpenSeconds = 2;

// The spool files of the data-manager client, for print names on a data
// manager. The client installs them; without them such a name gives I81.
struct PrintRemoteOps {
  uint32_t (*open)(FCB* f, const FmanagerInfo* rec, uint8_t overwrite, uint16_t first,
                   uint16_t unbuffered, uint8_t noWait, uint8_t last);
  uint32_t (*put)(FCB* f, uint8_t c);
  uint32_t (*flush)(FCB* f);
  uint32_t (*close)(FCB* f, uint8_t closeArgument);
  uint32_t (*reopen)(FCB* f, uint8_t noWait);
};
void PrintSetRemoteOps(const PrintRemoteOps* ops);
}  // namespace zad

extern "C" {
uint16_t FhOpenP(FCB* f, uint8_t overwrite, uint16_t first, uint16_t unbuffered, uint8_t noWait,
                 uint32_t last);
uint16_t FhOpenPfile(FCB* f, uint8_t noWait);
uint16_t FhPutP(FCB* f, uint8_t c);
uint16_t FhFlushP(FCB* f);
uint16_t FhCloseP(FCB* f, uint8_t freeBuffer, uint8_t closeArgument);
}
