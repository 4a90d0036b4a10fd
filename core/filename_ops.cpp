// ERASE, RENAME, COPYFILE, FINDFILE and PATH: the statements that take a file
// or directory name instead of an open FCB.
#include "core/filename_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/dmname.h"
#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/os.h"
#include "core/os_files.h"
#include "core/prologue.h"
#include "core/text.h"

namespace zad {
namespace {

// Room of the names the directory operations of PATH work on.
constexpr size_t kPathRoom = 512;
// Longest directory text PATH takes.
constexpr size_t kPathDirMax = 510;
// The work buffer of the target's data-manager record in COPYFILE.
constexpr uint32_t kCopyRecordRoom = 776;

void ClearNameBuffer() { memset(pGlobalFhData->nameBuf, 0, sizeof pGlobalFhData->nameBuf); }

// A statement that names a file without an FCB reports it with this name.
void NameTheError(const char* name) {
  FhMoveNameToUFcbName(kNoFcb, name);
  pGlobalU->lastErrFcb = kNoFcb;
}

uint16_t BadName(const char* name) {
  NameTheError(name);
  return kErrBadName;
}

const NameRemoteOps* gRemote = nullptr;

// A name that addresses a data manager without a data-manager client in the
// build: the statement reports the transport as failed.
uint16_t NoDataManager(const char* name) {
  NameTheError(name);
  return kErrDmTransport;
}

// Whether a name addresses a data manager: kind 0 tests only the name itself;
// kind 1 also takes the default address for opens and the user's $ macros.
bool IsDataManagerName(const char* name, uint32_t kind, FmanagerInfo* rec) {
  std::string work(name);
  return (kind == 0 ? FhScanForFmanagerInfo(work.data(), rec, nullptr, 0)
                    : FhScanForFmanagerInfo4Macro(work.data(), rec, nullptr, kind)) == 1;
}

// Parses a NUL-terminated name into out (kNameMax bytes), no default
// extension.
bool Parse(const char* name, char* out) {
  return name != nullptr && FhParseFN(name, nullptr, kParseText, out, kNameMax) != 0;
}

uint16_t OverAndZero() {
  pGlobalU->over = 1;
  return 0;
}

// ---- FINDFILE record --------------------------------------------------

class Record {
 public:
  explicit Record(uint8_t* p) : p_(p) {}
  void Field(const void* bytes, size_t n) {
    if (n > kFindTextMax) n = kFindTextMax;
    p_[at_++] = static_cast<uint8_t>(n);
    if (n) memcpy(p_ + at_, bytes, n);
    at_ += n;
  }
  void Text(const std::string& s) { Field(s.data(), s.size()); }
  void Empty() { p_[at_++] = 0; }
  int32_t Finish() {
    memset(p_ + at_, 0, 4);
    at_ += 4;
    return static_cast<int32_t>(at_);
  }

 private:
  uint8_t* p_;
  size_t at_ = 0;
};

std::string WorkingDirectory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The 14 digits of a modification time.
std::string TimeDigits(time_t t, uint32_t flags) {
  struct tm tm;
  if (flags & kFindUtc) {
    gmtime_r(&t, &tm);
  } else if (flags & kFindStdTime) {
    // The time zone's standard offset, whatever daylight saving says.
    tzset();
    time_t shifted = t - timezone;
    gmtime_r(&shifted, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, 14);
}

int32_t BuildRecord(const struct stat& st, const std::string& fileName, const std::string& dir,
                    uint8_t* out, uint32_t flags) {
  Record r(out);
  if (flags & kFindSize) {
    uint8_t b[8];
    uint64_t v = static_cast<uint64_t>(st.st_size);
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    r.Field(b, 8);
  } else {
    r.Empty();
  }
  if (flags & (kFindTime | kFindUtc))
    r.Text(TimeDigits(st.st_mtime, flags));
  else
    r.Empty();
  std::string name = fileName, directory = dir;
  if (LowerCaseOn()) {
    LowerAscii(name.data(), name.size());
    LowerAscii(directory.data(), directory.size());
  }
  if (flags & kFindName) r.Text(name); else r.Empty();
  if ((flags & kFindName) && (flags & kFindName2)) r.Text(name); else r.Empty();
  if (flags & kFindMode) {
    uint32_t m = static_cast<uint32_t>(st.st_mode);
    uint8_t b[4] = {static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                    static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
    r.Field(b, 4);
  } else {
    r.Empty();
  }
  if (flags & kFindDir) r.Text(directory); else r.Empty();
  if (flags & kFindDir2) r.Text(directory); else r.Empty();
  return r.Finish();
}

// FINDFILE of one candidate name, lower-cased when the option asks.
int32_t FetchLowered(std::string name, uint8_t* record, uint32_t flags) {
  if (LowerCaseOn()) LowerAscii(name.data(), name.size());
  return OsFetchFileStatistics(name.c_str(), record, flags);
}

// ---- PATH ---------------------------------------------------------------

// The directory text of operations 1, 2, 3 and 5: 1 to 510 characters with
// trailing blanks removed; false when empty or longer.
bool DirectoryText(const std::string& text, std::string* out) {
  std::string s = text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.empty() || s.size() > kPathDirMax) return false;
  *out = std::move(s);
  return true;
}

// The directory with the internal current directory in front of a relative
// one (when it fits in the PATH room).
std::string WithCurDir(const std::string& dir) {
  char buf[kPathRoom];
  memcpy(buf, dir.c_str(), dir.size() + 1);
  FhInsertQorCurDir(buf, kPathRoom);
  return buf;
}

// One leading and one trailing colon dropped.
std::string StripColons(std::string s) {
  if (!s.empty() && s.front() == ':') s.erase(0, 1);
  if (!s.empty() && s.back() == ':') s.pop_back();
  return s;
}

// Operations 6 and 7; false when the text does not fit (the path is kept).
bool ExtendSearchPath(const std::string& text, bool replace) {
  UserData* u = pGlobalU;
  std::string add = StripColons(text);
  std::string old = (!replace && u->searchPath) ? u->searchPath : "";
  if (add.empty()) {
    if (replace && u->searchPath) u->searchPath[0] = 0;
    return true;
  }
  std::string next = old.empty() ? add : old + ":" + add;
  if (u->searchPath == nullptr || next.size() > u->searchPathCap) return false;
  memcpy(u->searchPath, next.c_str(), next.size() + 1);
  SearchPathNormalize();
  return true;
}

// Operation 8: removes the element equal to text with one adjoining colon.
bool RemoveFromSearchPath(const std::string& text) {
  UserData* u = pGlobalU;
  std::string want = StripColons(text);
  if (want.empty() || u->searchPath == nullptr) return false;
  std::string path = u->searchPath;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, want) == 0 && j - i == want.size()) {
      if (j < path.size())
        path.erase(i, j - i + 1);  // with the colon after it
      else if (i > 0)
        path.erase(i - 1, j - i + 1);  // the last element, with the colon before it
      else
        path.clear();
      memcpy(u->searchPath, path.c_str(), path.size() + 1);
      return true;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace

void NameSetRemoteOps(const NameRemoteOps* ops) { gRemote = ops; }

}  // namespace zad

using namespace zad;

extern "C" {

uint16_t FhErase(const char* name, uint8_t flags) {
  if (name == nullptr) return BadName(nullptr);
  ClearNameBuffer();
  FmanagerInfo rec;
  if (IsDataManagerName(name, kDmKindOpen, &rec))
    return gRemote ? static_cast<uint16_t>(gRemote->erase(&rec, flags)) : NoDataManager(name);
  std::string work(name);
  if (FhSqlIoCheckFileName(work.data()) != nullptr) return FhSqlErase(work.data(), flags);
  char resolved[kNameMax];
  if (!Parse(name, resolved)) return BadName(name);
  return FhUnlinkZTF(resolved, flags);
}

uint16_t FhUnlinkZTF(char* name, uint8_t flags) {
  UserData* u = pGlobalU;
  FCB scratch{};
  int32_t fd = FhPathOpen(&scratch, name, O_RDWR | O_CLOEXEC, kStoreAlloc);
  if (fd < 0) {
    const int e = errno;
    OsFree(scratch.name);
    OsFree(scratch.openDir);
    // Only a file that is not there is missing; a refused open is a failed
    // delete.
    if (e == ENOENT && (flags & kEraseReportMissing)) {
      NameTheError(name);
      return kErrEraseNotFound;
    }
    if ((e == EACCES || e == EPERM) && (flags & kEraseReportFailed)) {
      NameTheError(name);
      return kErrEraseFailed;
    }
    return OverAndZero();
  }
  scratch.descriptor = fd;
  FhInitFcb(&scratch);
  bool deleted = false;
  // A file this process has open through another descriptor is held: it is
  // neither deleted nor does the exclusive marker touch the locks held there.
  if (!OsFileOpenElsewhere(fd) && LockFHe(&scratch, kLockNoWait, 0, 0) == 0) {
    // The name is deleted only while it still names the file that was locked.
    deleted = OsUnlinkIfSame(fd, scratch.name) == 0;
  }
  std::string resolved = scratch.name ? scratch.name : name;
  TxtFree(&scratch);
  if (deleted) {
    u->over = 0;
    return 0;
  }
  if (flags & kEraseReportFailed) {
    NameTheError(resolved.c_str());
    return kErrEraseFailed;
  }
  return OverAndZero();
}

uint16_t FhRename(const char* oldName, const char* newName) {
  if (oldName == nullptr) return BadName(nullptr);
  ClearNameBuffer();
  FmanagerInfo rec;
  if (IsDataManagerName(oldName, kDmKindOpen, &rec))
    return gRemote ? static_cast<uint16_t>(gRemote->rename(&rec, newName)) : NoDataManager(oldName);
  char from[kNameMax], to[kNameMax];
  if (!Parse(oldName, from)) return BadName(oldName);
  if (!Parse(newName, to)) return BadName(newName);
  switch (OsRenameNoReplace(from, to)) {
    case 0:
      return 0;
    case -1:
      NameTheError(from);
      return kErrEraseFailed;
    default:
      NameTheError(from);
      return kErrOs;
  }
}

uint16_t FhCopyFile(const char* from, const char* to) {
  ClearNameBuffer();
  FmanagerInfo rec;
  const bool sourceRemote = from != nullptr && IsDataManagerName(from, 0, &rec);
  auto* target = static_cast<FmanagerInfo*>(OsMalloc(kCopyRecordRoom));
  if (target == nullptr) return kErrEraseFailed;
  const bool targetRemote = to != nullptr && IsDataManagerName(to, 0, target);
  OsFree(target);
  if (sourceRemote || targetRemote) {
    if (gRemote == nullptr) return NoDataManager(sourceRemote ? from : to);
    const int32_t r = gRemote->copy(from, to, (sourceRemote ? 1u : 0u) | (targetRemote ? 2u : 0u));
    return static_cast<uint16_t>(r < 0 ? -r : r);
  }

  char src[kNameMax] = "", dst[kNameMax] = "";
  for (auto [name, buf] : {std::pair{from, src}, std::pair{to, dst}}) {
    if (name == nullptr || *name == 0) continue;
    size_t n = strlen(name);
    if (n >= kNameMax) return kErrCopyFile;
    memcpy(buf, name, n + 1);
    ChangeOsPathCharsInString(buf);
    FhInsertQorCurDir(buf, kNameMax);
  }
  // OsCopyFile refuses a destination that is the source itself (another
  // spelling, a hard or a symbolic link) before it truncates anything.
  return OsCopyFile(src, dst) == 0 ? 0 : kErrCopyFile;
}

int32_t FhFindFile(const char* name, uint8_t* record, uint32_t flags) {
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  if (name == nullptr || record == nullptr) return kFindBadName;
  const uint8_t savedLower = u->lowerCaseNames;
  if (flags & kFindNoLower) u->lowerCaseNames = 2;
  struct Restore {
    UserData* u;
    uint8_t v;
    ~Restore() { u->lowerCaseNames = v; }
  } restore{u, savedLower};

  const char* n = name[0] == '!' ? name + 1 : name;
  ClearNameBuffer();
  FmanagerInfo rec;
  if (IsDataManagerName(n, kDmKindOpen, &rec)) {
    if (gRemote) return gRemote->findFile(&rec, record, flags);
    NameTheError(n);
    return -static_cast<int32_t>(kErrDmTransport);
  }
  char parsed[kNameMax];
  if (!Parse(n, parsed)) {
    NameTheError(name);
    return kFindBadName;
  }
  const bool isPath = FhIsPathingUsed(parsed);
  g->notFoundName[0] = 0;
  const char* cwd = (g->internalCwd && g->internalCwd[0]) ? g->internalCwd : nullptr;
  int32_t r = -1;
  if (cwd == nullptr || isPath) {
    r = FetchLowered(parsed, record, flags);
  } else {
    std::string joined;
    if (JoinDirName(cwd, parsed, &joined)) r = OsFetchFileStatistics(joined.c_str(), record, flags);
  }
  if (r >= 0) return r;

  size_t len = strnlen(parsed, sizeof g->notFoundName - 1);
  memcpy(g->notFoundName, parsed, len);
  g->notFoundName[len] = 0;
  const char* path = u->searchPath;
  if (isPath || path == nullptr || *path == 0) return -1;
  // Along the search path as the opens search it: a leading colon is
  // skipped and an empty element ends the search.
  const char* p = path[0] == ':' ? path + 1 : path;
  while (*p && *p != ':') {
    const char* e = strchr(p, ':');
    std::string dir(p, e ? static_cast<size_t>(e - p) : strlen(p)), cand;
    if (JoinDirName(dir.c_str(), parsed, &cand)) {
      r = OsFetchFileStatistics(cand.c_str(), record, flags);
      if (r >= 0) return r;
    }
    if (!e) break;
    p = e + 1;
  }
  return -1;
}

int32_t OsFetchFileStatistics(const char* name, uint8_t* record, uint32_t flags) {
  if (name == nullptr || record == nullptr || *name == 0) return -1;
  std::string full = name;
  if (full.compare(0, 2, "./") == 0 || full.compare(0, 3, "../") == 0) {
    std::string cwd = WorkingDirectory();
    if (cwd.empty()) return -1;
    full = cwd + "/" + full;
  }
  if (full[0] == '/') {
    std::string squeezed = full;
    if (FhSqueezeCommand(squeezed.data()) != 0) return -1;
    full = squeezed.c_str();
  }
  size_t slash = full.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? full : full.substr(slash + 1);
  if (last.find_first_of("*[?") != std::string::npos) {
    std::string match;
    if (!OsFirstMatch(dir.empty() ? "." : dir, last, &match)) return -1;
    last = match;
    full = dir + last;
  }
  struct stat st;
  if (stat(full.c_str(), &st) != 0) return -1;
  if (dir.empty()) {
    dir = WorkingDirectory();
    if (dir.empty() || dir.back() != '/') dir += '/';
  }
  return BuildRecord(st, last, dir, record, flags);
}

uint32_t FhPath(const char* text, uint32_t length, uint32_t operation, char* out,
                uint32_t* outLength) {
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  std::string t;
  if (text != nullptr && length > 0) {
    t.assign(text, strnlen(text, length < kPathRoom ? length : kPathRoom));
    FmanagerInfo rec;
    if (IsDataManagerName(t.c_str(), 0, &rec)) {
      u->over = 1;
      if (gRemote) return gRemote->path(&rec, operation, out, outLength);
      return NoDataManager(t.c_str());
    }
  }
  u->over = 1;
  std::string dir;
  switch (operation) {
    case kPathMkdir:
      if (DirectoryText(t, &dir) && mkdir(WithCurDir(dir).c_str(), 0777) == 0) u->over = 0;
      break;
    case kPathRmdir:
      if (DirectoryText(t, &dir) && rmdir(WithCurDir(dir).c_str()) == 0) u->over = 0;
      break;
    case kPathChdir:
      if (!DirectoryText(t, &dir)) break;
      if (g->internalCwd == nullptr) {
        if (chdir(dir.c_str()) == 0) u->over = 0;
      } else {
        std::string next = WithCurDir(dir);
        if (FhCheckForDirectory(next.c_str())) {
          FhSetQorCurDir(next.c_str(), static_cast<uint32_t>(next.size()));
          if (g->internalCwd && strcmp(g->internalCwd, next.c_str()) == 0) u->over = 0;
        }
      }
      break;
    case kPathTestDir:
      if (DirectoryText(t, &dir) && OsTestDirectory(WithCurDir(dir).c_str())) u->over = 0;
      break;
    case kPathGetCwd: {
      u->over = 0;
      std::string cwd;
      if (g->internalCwd) {
        cwd.assign(g->internalCwd, strnlen(g->internalCwd, kPathRoom));
      } else {
        cwd = WorkingDirectory();
        if (cwd.empty()) u->over = 1;
      }
      if (out == nullptr) break;
      // With no room for even the terminating NUL nothing is written.
      if (outLength == nullptr || *outLength == 0) {
        u->over = 1;
        break;
      }
      out[0] = 0;
      if (u->over || cwd.empty()) break;
      size_t n = cwd.size() <= *outLength - 1 ? cwd.size() : *outLength - 1;
      memcpy(out, cwd.data(), n);
      out[n] = 0;
      *outLength = static_cast<uint32_t>(n);
      break;
    }
    case kPathAppend:
    case kPathSet:
      if (ExtendSearchPath(t, operation == kPathSet)) u->over = 0;
      break;
    case kPathRemove:
      if (RemoveFromSearchPath(t)) u->over = 0;
      break;
    case kPathGet: {
      u->over = 0;
      u->truncated = 0;
      if (outLength == nullptr) break;
      const char* path = u->searchPath ? u->searchPath : "";
      size_t n = strlen(path);
      if (n == 0) {
        *outLength = 0;
        break;
      }
      if (n > *outLength) {
        n = *outLength;
        u->truncated = 1;
      }
      if (out) {
        memcpy(out, path, n);
        if (n < *outLength) out[n] = 0;
      }
      *outLength = static_cast<uint32_t>(n);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // extern "C"
