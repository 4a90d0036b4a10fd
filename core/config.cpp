// The configuration keywords of the library's own host, read once at start-up
// through the environment lookup into the blocks in use, and the host services
// of the utilities.
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/dmname.h"
#include "core/global.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/prologue.h"

namespace zad {
namespace {

// Start-up settings are first given fixed defaults and then overridden, key by key, from the
// environment. Lookup fetches a copy of the value, Is and Number interpret it, and the result goes
// into the global or the user block, both of which must exist beforehand. Values that need
// storage, such as the search path and the translation table, replace and free their predecessors
// on a repeated pass. The remaining functions pass memory, environment and callback requests on to
// the library.
constexpr size_t kXlatSize = 256;

// The search path this pass allocated, so that a later pass frees only its own.
char* g_ownSearchPath = nullptr;

// The value of the first key of the row that is present, copied (the lookup
// may answer from a buffer that its next call reuses).
bool Lookup(std::initializer_list<const char*> keys, std::string* value) {
  // The order of the keys is their precedence. A key that is present with an empty value still
  // wins and hides the later ones.
  for (const char* k : keys) {
    if (const char* v = EnvLookup(k)) {
      value->assign(v);
      return true;
    }
  }
  return false;
}

bool Is(const std::string& v, const char* word) { return strcmpi(v.c_str(), word) == 0; }

// A decimal number as strtoll reads it, clamped to the 64-bit range.
long long Number(const std::string& v) {
  // Text without leading digits gives 0, and "12abc" gives 12.
  errno = 0;
  long long n = strtoll(v.c_str(), nullptr, 10);
  return n;
}

}  // namespace

bool LoadXlatTable(const char* name, uint8_t** table) {
  *table = nullptr;
  if (name == nullptr || *name == 0) return false;
  char work[kNameMax];
  size_t n = strnlen(name, kNameMax);
  // A name that does not fit is refused, not cut, since a cut name could open another file.
  if (n >= kNameMax) return false;
  memcpy(work, name, n + 1);
  int fd = FhPathOpen(nullptr, work, O_RDONLY, kStoreNone);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size == static_cast<off_t>(kXlatSize);
  uint8_t* t = nullptr;
  if (ok) {
    t = static_cast<uint8_t*>(OsMalloc(kXlatSize));
    ok = t != nullptr;
  }
  size_t got = 0;
  // Short reads are continued and interrupted ones repeated. An end of file before 256 bytes means
  // that the file shrank after fstat, and the load fails.
  while (ok && got < kXlatSize) {
    ssize_t r = read(fd, t + got, kXlatSize - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) ok = false;
    else got += static_cast<size_t>(r);
  }
  CloseDescriptor(fd);
  if (!ok) {
    if (t) OsFree(t);
    return false;
  }
  *table = t;
  return true;
}

}  // namespace zad

using namespace zad;

extern "C" {

int32_t GetKeywordsForQorOrVA(uint32_t) {
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  // Without both blocks nothing is set, and the result is still 0.
  if (g == nullptr || u == nullptr) return 0;
  std::string v;

  // Defaults.
  g->filepiRetryUsec = 100;
  g->copyBufSize = 1024;
  g->chkDrn = 0;
  u->noDupDefault = 0;
  u->lowerCaseNames = 0;
  g->defaultEor = kEorLF;
  g->optEorAuto = 0;
  g->options &= ~kOptNoNameConv;
  u->clearOnOver = 0;
  g->dmSettings[5] = 0;
  g->dmMaxAamWait = 60;
  g->localAddress[0] = 0;

  if (Lookup({"QOR_FILEPIUSLEEP"}, &v)) {
    long long n = Number(v);
    // A value out of range gives the maximum of 1,000,000, not the default: "-5" sets 1,000,000.
    g->filepiRetryUsec = (n < 0 || n > 1000000) ? 1000000u : static_cast<uint32_t>(n);
  }
  if (Lookup({"QOR_COPYFILEBUFFSZ"}, &v)) {
    long long n = Number(v);
    // The key can only raise the size: 512 leaves 1024 in place.
    if (n > 1024) g->copyBufSize = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
  }
  if (Lookup({"QOR_CHKDRN"}, &v) && Is(v, "on")) g->chkDrn = 1;
  if (Lookup({"QOR_PATH", "DEZIZ_DBPATH", "DBPATH"}, &v) && !v.empty()) {
    auto* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(v.size() + 1)));
    if (p) {
      memcpy(p, v.c_str(), v.size() + 1);
      // The old path is freed only while the user block still points to the one allocated here; a
      // path set from elsewhere is left alone.
      if (g_ownSearchPath && u->searchPath == g_ownSearchPath) OsFree(g_ownSearchPath);
      g_ownSearchPath = p;
      u->searchPath = p;
      u->searchPathCopy = p;
      u->searchPathCap = static_cast<uint32_t>(v.size());
    }
  }
  // Presence alone counts; the value is not looked at.
  if (Lookup({"QOR_NDUP", "DEZIZ_NDUP"}, &v)) u->noDupDefault = 1;
  if (Lookup({"QOR_FNC", "DEZIZ_FNC"}, &v)) u->lowerCaseNames = Is(v, "MIXED") ? 0 : 1;
  if (Lookup({"QOR_EOR", "DEZIZ_EOR"}, &v)) {
    static constexpr struct {
      const char* word;
      uint8_t type;
    } kEor[] = {{"CR", kEorCR}, {"LF", kEorLF}, {"CRLF", kEorCRLF}, {"LFCR", kEorLFCR}};
    // A present key turns the automatic mode on even when its word is unknown. "CRLF,NOAUTO"
    // selects kEorCRLF and turns it off again.
    g->optEorAuto = 1;
    for (const auto& e : kEor) {
      if (Is(v, e.word)) {
        g->defaultEor = e.type;
      } else if (Is(v, (std::string(e.word) + ",NOAUTO").c_str())) {
        g->defaultEor = e.type;
        g->optEorAuto = 0;
      }
    }
  }
  if (Lookup({"QOR_DPTFILENAME"}, &v) && Is(v, "off")) g->options |= kOptNoNameConv;
  if (Lookup({"QOR_AAMUPPER"}, &v)) {
    // A table that cannot be loaded leaves none: not even an older one.
    uint8_t* t = nullptr;
    bool loaded = LoadXlatTable(v.c_str(), &t);
    if (g->aamXlatTable) OsFree(g->aamXlatTable);
    g->aamXlatTable = t;
    // Returning here leaves the keys below unread, with their defaults or earlier values.
    if (!loaded) return -1;
  }
  if (Lookup({"QOR_PREP87"}, &v)) {
    if (Is(v, "on")) {
      g->options |= kOptPrep87;
    } else if (Is(v, "off")) {
      g->options &= ~kOptPrep87;
    } else {
      // Text that is not a number counts as 0 and clears both options; 2 sets both, and other
      // numbers set kOptPrep87 alone.
      long long n = Number(v);
      if (n == 0) g->options &= ~(kOptPrep87 | kOptPrep87B);
      else if (n == 2) g->options |= kOptPrep87 | kOptPrep87B;
      else g->options = (g->options & ~kOptPrep87B) | kOptPrep87;
    }
  }
  if (Lookup({"QOR_RDCLR", "DEZIZ_RDCLR"}, &v)) u->clearOnOver = 1;
  if (Lookup({"QOR_LOCALIP"}, &v)) {
    // An address that does not fit is not cut into another address.
    if (v.size() < sizeof g->localAddress) memcpy(g->localAddress, v.c_str(), v.size() + 1);
  }
  if (Lookup({"QOR_OPENUSEIP"}, &v))
    FhSetUseManagerIP(v.c_str(), static_cast<uint32_t>(v.size()), kDmKindOpen);
  if (Lookup({"QOR_PREPUSEIP"}, &v))
    FhSetUseManagerIP(v.c_str(), static_cast<uint32_t>(v.size()), kDmKindPrep);
  if (Lookup({"QOR_FMALTIP", "QOR_DMALTIP"}, &v))
    FhSetUseManagerIP(v.c_str(), static_cast<uint32_t>(v.size()), kDmKindAlt);
  if (Lookup({"QOR_MAXDMRECVTIME"}, &v)) {
    long long n = Number(v);
    // Values from 1 to 299 are raised to 300, so 120 becomes 300, while 0 stays 0. Out of range,
    // the default 0 remains.
    if (n >= 0 && n <= 3600) g->dmSettings[5] = static_cast<uint32_t>(n > 0 && n < 300 ? 300 : n);
  }
  if (Lookup({"QOR_MAXAAMRECVTIME"}, &v)) {
    long long n = Number(v);
    if (n >= 60 && n <= 3600) g->dmMaxAamWait = static_cast<uint32_t>(n);
  }
  return 0;
}

void* CmdMalloc(uint32_t size) { return OsMalloc(size); }
void CmdFree(void* p) { OsFree(p); }

// The text belongs to the lookup, whose next call may reuse the buffer, so a caller that keeps it
// must copy it.
char* CmdGetEnvFromRun(const char* name) { return const_cast<char*>(EnvLookup(name)); }

uint32_t CmdInfoCallback(void* value) {
  GlobalFhData* g = pGlobalFhData;
  return (g && g->infoCallback) ? g->infoCallback(value) : 0;
}

}  // extern "C"
