// Data-manager names, default data-manager addresses and redirect files. The
// FmanagerInfo record is read and written here field by field.
#include "core/dmname.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/fcb.h"
#include "core/global.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"

namespace zad {
namespace {

// A file name is resolved here into a record that says which host, port and remote file to use.
// The scan takes these from the name itself, from a default address stored earlier by
// FhSetUseManagerIP, or from a redirect file that FhCheckForMfdFile reads and FmiDecode checks.
// Numbers in the record go through byte-wise helpers, so its layout does not depend on the
// machine's byte order. The signature has to be in place before the port is read or set, because
// it decides whether the port is swapped.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Returns the address of the pointer, so that the caller can free and replace the stored text; an
// unknown kind gives null.
char** DefaultSlot(GlobalFhData* g, uint32_t kind) {
  switch (kind) {
    case kDmKindOpen: return &g->dmDefaultOpen;
    case kDmKindPrep: return &g->dmDefaultPrep;
    case kDmKindPrint: return &g->dmDefault3;
    case kDmKind4: return &g->dmDefault4;
    case kDmKindAlt: return &g->dmDefaultAlt;
    default: return nullptr;
  }
}

// The bytes of a text field: true when a NUL ends the text inside room.
bool FieldEnds(const uint8_t* p, size_t room) { return memchr(p, 0, room) != nullptr; }

}  // namespace

void FmiInit(FmanagerInfo* rec) {
  memset(rec->raw, 0, sizeof rec->raw);
  PutLe32(rec->raw + kFmiOffSig1, kFmiSig1);
  PutLe32(rec->raw + kFmiOffSig2, kFmiSig2);
  PutLe16(rec->raw + kFmiOffFamily, kFmiFamily);
  PutLe16(rec->raw + kFmiOffPort, kDmDefaultPort);
}

int FmiSignature(const uint8_t* bytes) {
  uint32_t a = GetLe32(bytes + kFmiOffSig1), b = GetLe32(bytes + kFmiOffSig2);
  if (a == kFmiSig1 && b == kFmiSig2) return 1;
  // Both words must be swapped; one in each order is no record.
  if (a == Swap32(kFmiSig1) && b == Swap32(kFmiSig2)) return 2;
  return 0;
}

uint16_t FmiPort(const FmanagerInfo* rec) {
  uint16_t v = GetLe16(rec->raw + kFmiOffPort);
  // In a swapped record port 3934 (0x0F5E) is stored as 0F 5E, is read as 0x5E0F and is turned
  // back here.
  return FmiSignature(rec->raw) == 2 ? Swap16(v) : v;
}

uint16_t FmiFamily(const FmanagerInfo* rec) {
  uint16_t v = GetLe16(rec->raw + kFmiOffFamily);
  return FmiSignature(rec->raw) == 2 ? Swap16(v) : v;
}

void FmiSetPort(FmanagerInfo* rec, uint16_t port) {
  // The port is stored in the record's own byte order, so that FmiPort gives back the same number.
  PutLe16(rec->raw + kFmiOffPort, FmiSignature(rec->raw) == 2 ? Swap16(port) : port);
}

const char* FmiHost(const FmanagerInfo* rec) {
  return reinterpret_cast<const char*>(rec->raw + kFmiOffHost);
}
const char* FmiFileName(const FmanagerInfo* rec) {
  return reinterpret_cast<const char*>(rec->raw + kFmiOffFile);
}
uint8_t FmiFlags(const FmanagerInfo* rec) { return rec->raw[kFmiOffFlags]; }

bool FmiDecode(const uint8_t* bytes, size_t n, FmanagerInfo* rec) {
  // The length is checked first, since the later tests read at fixed offsets inside these sizes.
  if (n != kFmiSize && n != kFmiShortSize) return false;
  if (FmiSignature(bytes) == 0) return false;
  if (!FieldEnds(bytes + kFmiOffHost, kFmiHostField)) return false;
  // In the short form 364 - 268 = 96 bytes remain for the file name, so at most 95 characters and
  // the NUL.
  size_t fileRoom = n == kFmiSize ? kFmiFileField : n - kFmiOffFile;
  if (!FieldEnds(bytes + kFmiOffFile, fileRoom)) return false;
  memcpy(rec->raw, bytes, n);
  if (n < kFmiSize) memset(rec->raw + n, 0, kFmiSize - n);
  return true;
}

}  // namespace zad

using namespace zad;

extern "C" {

uint32_t FhSetUseManagerIP(const char* text, uint32_t length, uint32_t kind) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return 0;
  char** slot = DefaultSlot(g, kind);
  if (slot == nullptr) return 0;
  // The old address is freed before the new text is examined. Null text, length 0 or a failed
  // allocation therefore leaves this kind without a default, and text must not point into the old
  // address.
  if (*slot) OsFree(*slot);
  *slot = nullptr;
  if (text == nullptr || length == 0) return 0;
  auto* p = static_cast<char*>(OsMalloc(length + 1));
  if (p == nullptr) return 0;
  memset(p, 0, length + 1);
  // Copying stops at a NUL inside length; the zeroed block supplies the terminator in either case.
  memcpy(p, text, strnlen(text, length));
  *slot = p;
  return 1;
}

uint32_t FhCheckForMfdSize(uint32_t sizeLo, uint32_t sizeHi, const void* firstWords) {
  GlobalFhData* g = pGlobalFhData;
  if (g && g->localMode) return 0;
  // A nonzero high word means a size of 4 GB or more.
  if (sizeHi != 0 || (sizeLo != kFmiSize && sizeLo != kFmiShortSize)) return 0;
  if (firstWords && FmiSignature(static_cast<const uint8_t*>(firstWords)) == 0) return 0;
  return 1;
}

uint32_t FhCheckForMfdFile(FCB* fcb, char* name, FmanagerInfo* rec) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || g->localMode || name == nullptr || rec == nullptr) return 0;
  char work[kNameMax];
  size_t n = strnlen(name, kNameMax);
  if (n >= kNameMax) return 0;
  memcpy(work, name, n + 1);
  int fd = FhPathOpen(nullptr, work, O_RDONLY, kStoreNone);
  if (fd < 0) return 0;
  // Up to 872 bytes: a file longer than a record is no redirect file.
  uint8_t buf[kFmiSize + 100];
  size_t got = 0;
  // The buffer is 100 bytes larger than a record, so a longer file shows up as more than 772 bytes
  // and fails the size test instead of passing as a full record.
  while (got < sizeof buf) {
    ssize_t r = read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  CloseDescriptor(fd);
  if (!FhCheckForMfdSize(static_cast<uint32_t>(got), 0, got >= 8 ? buf : nullptr) || got < 8)
    return 0;
  FmanagerInfo tmp;
  if (!FmiDecode(buf, got, &tmp)) return 0;
  if (fcb) {
    const char* file = FmiFileName(&tmp);
    size_t fl = strlen(file);
    auto* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(fl + 1)));
    // The new name is allocated before the old one is freed, so on failure the FCB keeps its name
    // and rec is unchanged.
    if (p == nullptr) return 0;
    memcpy(p, file, fl + 1);
    // A name that lies in the user block's nameSlot is not the FCB's own allocation and must not
    // be freed.
    if (fcb->name && (pGlobalU == nullptr || fcb->name != pGlobalU->nameSlot))
      OsFree(fcb->name);
    fcb->name = p;
    // The length includes the NUL.
    fcb->nameLen = static_cast<uint16_t>(fl + 1);
  }
  *rec = tmp;
  return 1;
}

uint32_t FhScanForFmanagerInfoEx(char* name, FmanagerInfo* rec, FCB* fcb, uint32_t kind,
                                 uint32_t flags) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || name == nullptr || rec == nullptr) return 0;
  std::string work(name);
  // The last bar separates the host, so in "a|b|host" the file is "a|b".
  size_t split = work.rfind('|');
  if (split == std::string::npos) {
    if (g->localMode) return 0;
    if (g->dmDefaultsOff || (flags & kScanLocalOnly)) return 0;
    const char* def = nullptr;
    if (kind == kDmKindOpen) def = g->dmDefaultOpen;
    else if (kind == kDmKindPrep) def = g->dmDefaultPrep;
    else if (kind == kDmKindPrint) def = g->dmDefault3;
    if (def == nullptr) return 0;
    // A redirect file is looked for only when a default address for this kind exists, because the
    // test above has already returned otherwise.
    if (kind == kDmKindPrep && fcb != nullptr && FhCheckForMfdFile(fcb, name, rec)) return 1;
    while (IsBlankOrTab(*def)) ++def;
    if (*def == 0) return 0;
    // The default may be stored with or without its bar: "data" with "host:4000" or "|host:4000"
    // gives "data|host:4000".
    if (*def != '|') work += '|';
    work += def;
    split = work.rfind('|');
  }
  // From here on rec is overwritten, even when the result is 0.
  FmiInit(rec);
  if (g->localMode) return 0;
  if (flags & kScanLocalOnly) {
    // This cuts the caller's own string, not the working copy, so name must be writable.
    char* bar = strrchr(name, '|');
    if (bar) *bar = 0;
    return 0;
  }
  // A file name, host or port that does not fit the record is no data-manager
  // name: cutting it would reach another file or another machine.
  if (split > kFmiFileField - 1) return 0;
  memcpy(rec->raw + kFmiOffFile, work.data(), split);
  rec->raw[kFmiOffFile + split] = 0;
  size_t i = split + 1;
  while (i < work.size() && IsBlankOrTab(work[i])) ++i;
  size_t h = i;
  while (i < work.size() && work[i] != ':') ++i;
  size_t hostEnd = i;
  while (hostEnd > h && IsBlankOrTab(work[hostEnd - 1])) --hostEnd;
  if (hostEnd - h > kFmiHostField - 1) return 0;
  memcpy(rec->raw + kFmiOffHost, work.data() + h, hostEnd - h);
  rec->raw[kFmiOffHost + (hostEnd - h)] = 0;
  if (i < work.size() && work[i] == ':') {
    ++i;
    // The port as atoi reads it: blanks, a sign and decimal digits.
    while (i < work.size() && (IsBlankOrTab(work[i]) || work[i] == '\n' || work[i] == '\r'))
      ++i;
    bool neg = false;
    if (i < work.size() && (work[i] == '+' || work[i] == '-')) neg = work[i++] == '-';
    uint32_t port = 0;
    while (i < work.size() && work[i] >= '0' && work[i] <= '9') {
      port = port * 10 + static_cast<uint32_t>(work[i++] - '0');
      // Testing after each digit keeps the number from overflowing: "70000" is refused at its
      // fifth digit.
      if (port > 65535) return 0;
    }
    if (neg && port != 0) return 0;
    // A colon without digits stores port 0; only a name without a colon keeps 3934.
    FmiSetPort(rec, static_cast<uint16_t>(port));
    while (i < work.size() && work[i] != ')') ++i;
  }
  while (i < work.size() && IsBlankOrTab(work[i])) ++i;
  // Text after the port has been skipped up to a ')' or the end, so "h:80 x" is accepted and
  // "h:80)" is not.
  return i == work.size() ? 1 : 0;
}

uint32_t FhScanForFmanagerInfo(char* name, FmanagerInfo* rec, FCB* fcb, uint32_t kind) {
  return FhScanForFmanagerInfoEx(name, rec, fcb, kind, 0);
}

uint32_t FhScanForFmanagerInfo4Macro(char* name, FmanagerInfo* rec, FCB* fcb, uint32_t kind) {
  GlobalFhData* g = pGlobalFhData;
  // Expansion is tried only for a name without a bar while the defaults are switched off; other
  // names take the ordinary scan.
  if (g && name && rec && strchr(name, '|') == nullptr && !g->localMode && g->dmDefaultsOff) {
    char copy[kNameMax], out[kNameMax];
    size_t n = strnlen(name, kNameMax);
    if (n < kNameMax) {
      memcpy(copy, name, n + 1);
      const char* v = MacroFN(copy, out);
      // A result other than copy means that the name was expanded; only an expansion containing a
      // bar supplies an address.
      const char* bar = (v && v != copy) ? strrchr(v, '|') : nullptr;
      if (bar) {
        std::string user(name);
        while (!user.empty() && user.back() == ' ') user.pop_back();
        // The name stays unexpanded and only the address is taken over: if "$DB" expands to
        // "x|srv:4000", the scan gets "$DB|srv:4000".
        std::string work = user + bar;
        if (work.size() >= kNameMax) return 0;
        char buf[kNameMax];
        memcpy(buf, work.c_str(), work.size() + 1);
        if (FhScanForFmanagerInfoEx(buf, rec, fcb, kind, 0) == 1) {
          rec->raw[kFmiOffFlags] |= kFmiFlagMacro;
          return 1;
        }
        // A bad address in the expansion ends the search, without falling back to the ordinary
        // scan.
        return 0;
      }
    }
  }
  return FhScanForFmanagerInfo(name, rec, fcb, kind);
}

}  // extern "C"
