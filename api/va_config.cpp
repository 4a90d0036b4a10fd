// VA_Config: reads (even selectors) and sets (odd selectors) one option of
// the library's global and per-user blocks. A refused set leaves the option
// as it was.
#include <cstring>

#include "api/va_internal.h"
#include "core/dmname.h"
#include "core/host.h"
#include "core/names.h"

namespace zad::va {
namespace {

constexpr int32_t kCfgBadEor = -102;
constexpr int32_t kCfgUnknown = -103;
constexpr int32_t kCfgBadBuffer = -104;
constexpr int32_t kCfgNoMemory = -105;
constexpr int32_t kCfgRefused = -106;
constexpr int32_t kCfgSmallCopy = -107;

// Public-API option bits that only VA_Config reaches.
constexpr uint32_t kApiOpt2 = 0x2, kApiOpt4 = 0x4;

// The search path that VA_Config installs holds this many characters, so
// that the path statement can add elements to it later.
constexpr uint32_t kPathRoom = 8192;

// A flag kept as a bit of a word.
struct BitFlag {
  uint32_t* word;
  uint32_t bit;
};

// The EOR setting as one number: type CR, LF, CR LF, LF CR in pairs of
// (with auto-detection, without).
constexpr uint8_t kEorOrder[4] = {kEorCR, kEorLF, kEorCRLF, kEorLFCR};

int32_t ReadEor(const GlobalFhData* g) {
  for (int i = 0; i < 4; ++i)
    if (g->defaultEor == kEorOrder[i]) return 2 * i + (g->optEorAuto ? 1 : 2);
  return 0;
}

// Copies an option's text (or table) into the caller's buffer.
int32_t ReadText(const char* text, size_t textLen, char* buf, int32_t len) {
  if (text == nullptr || textLen == 0) {
    buf[0] = 0;
    return 0;
  }
  if (textLen > static_cast<size_t>(len)) {
    memcpy(buf, text, static_cast<size_t>(len));
    return kCfgRefused;
  }
  memcpy(buf, text, textLen);
  return static_cast<int32_t>(textLen);
}

// A copy of the caller's value with a NUL, in room bytes (room > len).
char* CopyValue(const char* buf, int32_t len, uint32_t room) {
  auto* p = static_cast<char*>(OsMalloc(room));
  if (p == nullptr) return nullptr;
  memset(p, 0, room);
  memcpy(p, buf, static_cast<size_t>(len));
  return p;
}

char* ManagerText(const GlobalFhData* g, uint32_t kind) {
  switch (kind) {
    case 1: return g->dmDefaultOpen;
    case 2: return g->dmDefaultPrep;
    default: return g->dmDefaultAlt;
  }
}

// Selectors 22 to 31: the texts and the table.
int32_t TextOption(uint32_t sel, char* buf, int32_t len) {
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  const bool set = sel & 1;
  const uint32_t which = sel & ~1u;
  const uint32_t kind = which == 22 ? 1 : which == 24 ? 2 : 5;
  if (!set) {
    const int32_t least = which == 28 ? 2 : which == 30 ? 256 : 7;
    if (buf == nullptr || len < least || (which == 30 && len != 256)) return kCfgBadBuffer;
    if (which == 30)
      return g->aamXlatTable ? (memcpy(buf, g->aamXlatTable, 256), 256) : (buf[0] = 0, 0);
    const char* t = which == 28 ? u->searchPath : ManagerText(g, kind);
    return ReadText(t, t ? strlen(t) : 0, buf, len);
  }
  if (buf == nullptr || len == 0) {
    if (which == 28) {
      if (u->searchPath) OsFree(u->searchPath);
      u->searchPath = nullptr;
      u->searchPathCopy = nullptr;
      u->searchPathCap = 0;
    } else if (which == 30) {
      if (g->aamXlatTable) OsFree(g->aamXlatTable);
      g->aamXlatTable = nullptr;
    } else {
      FhSetUseManagerIP(nullptr, 0, kind);
    }
    return 0;
  }
  const bool fits = which == 28   ? len >= 2 && len <= static_cast<int32_t>(kPathRoom)
                    : which == 30 ? len == 256
                                  : len >= 7 && len <= 1024;
  if (!fits) return kCfgBadBuffer;
  const uint32_t room = which == 28 ? kPathRoom + 1 : static_cast<uint32_t>(len) + 1;
  char* copy = CopyValue(buf, len, room);
  if (copy == nullptr) return kCfgNoMemory;
  if (which == 28) {
    if (u->searchPath) OsFree(u->searchPath);
    u->searchPath = copy;
    u->searchPathCopy = copy;
    u->searchPathCap = kPathRoom;
    SearchPathNormalize();
    return 0;
  }
  if (which == 30) {
    if (g->aamXlatTable) OsFree(g->aamXlatTable);
    g->aamXlatTable = reinterpret_cast<uint8_t*>(copy);
    return 0;
  }
  const uint32_t ok = FhSetUseManagerIP(copy, static_cast<uint32_t>(len), kind);
  OsFree(copy);
  return ok ? 0 : kCfgRefused;
}

}  // namespace
}  // namespace zad::va

using namespace zad;
using namespace zad::va;

extern "C" int32_t VA_Config(uint32_t selector, uint32_t value, char* buffer, int32_t length) {
  // Starts the library like every call, but leaves the host's error number
  // of the last call alone.
  if (int32_t r = LazyStart()) return r;
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  const bool set = selector & 1;
  const uint8_t on = value ? 1 : 0;

  // Flags held in a byte.
  uint8_t* byteFlag = nullptr;
  // Flags held as a bit.
  BitFlag bitFlag = {nullptr, 0};
  switch (selector & ~1u) {
    case 0: bitFlag = {&g->apiOptions, kApiOpt4}; break;
    case 2: byteFlag = &g->chkDrn; break;
    case 6: bitFlag = {&g->options, kOptNoNameConv}; break;
    case 12: byteFlag = &g->opt8; break;
    case 14: byteFlag = &u->noDupDefault; break;
    case 16: byteFlag = &g->opt3; break;
    case 18: byteFlag = &g->opt5; break;
    case 20: bitFlag = {&g->apiOptions, kApiOpt2}; break;
    case 32: bitFlag = {&g->options, kOptPrep87}; break;
    case 34: byteFlag = &u->clearOnOver; break;
    case 100: bitFlag = {&g->apiOptions, kApiPre87B}; break;
    case 4:
      if (!set) return static_cast<int32_t>(g->copyBufSize);
      if (value <= 1024) return kCfgSmallCopy;
      g->copyBufSize = value;
      return 0;
    case 8:
      if (!set) return ReadEor(g);
      if (value < 1 || value > 8) return kCfgBadEor;
      g->defaultEor = kEorOrder[(value - 1) / 2];
      g->optEorAuto = (value & 1) ? 1 : 0;
      return 0;
    case 10:
      // 1 lower-cases every name; 0 and 2 both leave names as given.
      if (!set) return u->lowerCaseNames == 1 ? 1 : 0;
      u->lowerCaseNames = on;
      return 0;
    case 22: case 24: case 26: case 28: case 30:
      return TextOption(selector, buffer, length);
    default:
      return kCfgUnknown;
  }
  if (byteFlag) {
    if (!set) return *byteFlag ? 1 : 0;
    *byteFlag = on;
    return 0;
  }
  if (!set) return (*bitFlag.word & bitFlag.bit) ? 1 : 0;
  if (on)
    *bitFlag.word |= bitFlag.bit;
  else
    *bitFlag.word &= ~bitFlag.bit;
  return 0;
}
