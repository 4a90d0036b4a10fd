// The path search of every open: the internal current directory, the per-user
// search path and, for new files, the preparation directory (QOR_PREP, then
// DEZIZ_PREP, then the internal current directory).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/global.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"

namespace zad {
namespace {

// An open cut short by a signal is started again, so the callers below can take errno as an answer
// about the file.
int OpenRetry(const std::string& name, int flags) {
  for (;;) {
    int fd = open(name.c_str(), flags, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

// Both paths to false leave *out alone. With dir "/data" and name "a.dat" the result is
// "/data/a.dat"; an empty dir gives "/a.dat", a name in the root.
bool JoinDirName(const char* dir, const char* name, std::string* out) {
  std::string s(dir);
  if (s.empty() || s.back() != '/') s += '/';
  s += name;
  // One place is kept for the terminating zero, which matches the strlen test in FhPathOpen.
  if (s.size() > kNameMax - 1) return false;
  for (char& c : s)
    if (c == '\\') c = '/';
  if (LowerCaseOn()) LowerAscii(s.data(), s.size());
  *out = std::move(s);
  return true;
}

namespace {

// Stores the resolved name in the FCB; false when the allocation fails.
bool StoreName(FCB* f, const std::string& resolved, uint32_t store) {
  UserData* u = pGlobalU;
  if (store == kStoreAlloc) {
    auto* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(resolved.size() + 1)));
    // The new block is obtained before the old name is freed, so a failed allocation leaves the
    // FCB with its old name.
    if (p == nullptr) return false;
    if (f->name && (u == nullptr || f->name != u->nameSlot)) OsFree(f->name);
    f->name = p;
  } else {
    if (u == nullptr || resolved.size() >= sizeof u->nameSlot) return false;
    // The user slot is part of UserData and not a heap block, so it must not reach OsFree.
    if (f->name && f->name != u->nameSlot) OsFree(f->name);
    f->name = u->nameSlot;
  }
  memcpy(f->name, resolved.c_str(), resolved.size() + 1);
  // The length counts the terminating zero: "a.dat" stores 6.
  f->nameLen = static_cast<uint16_t>(resolved.size() + 1);
  if (!FhIsPathingUsed(resolved.c_str())) {
    // Where a relative name was found, for the reopen of a keep-open close.
    constexpr uint32_t kDirRoom = 261;
    if (f->openDir == nullptr) f->openDir = static_cast<char*>(OsMalloc(kDirRoom));
    if (f->openDir) {
      // A failed getcwd leaves an empty text and dirLen 1, while a missing buffer gives dirLen 0.
      if (getcwd(f->openDir, kDirRoom) == nullptr) f->openDir[0] = 0;
      f->dirLen = static_cast<uint16_t>(strlen(f->openDir) + 1);
    } else {
      f->dirLen = 0;
    }
  }
  return true;
}

}  // namespace
}  // namespace zad

using namespace zad;

// Tries places in turn and goes on only while no descriptor was gained: the name itself or joined
// to the internal directory, then the search path, and last, with O_CREAT, the creation. resolved
// follows the attempt that succeeded, because StoreName records it in the FCB.
extern "C" int32_t FhPathOpen(FCB* fcb, char* name, int32_t osFlags, uint32_t store) {
  if (name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  FhChangeOsPathChars(name);
  if (strlen(name) >= kNameMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // With the lower-case option the caller's name is lower-cased in place, and
  // every directory joined to it below with it (Join).
  if (LowerCaseOn()) LowerAscii(name, strlen(name));

  const char* cwd = (g && g->internalCwd && g->internalCwd[0]) ? g->internalCwd : nullptr;
  std::string resolved;
  bool isPath;
  // The dots stay in the joined text: "../a" under "/work" becomes "/work/../a". Marking it as a
  // path keeps it out of the search path below.
  if (cwd && (strncmp(name, "./", 2) == 0 || strncmp(name, "../", 3) == 0)) {
    if (!JoinDirName(cwd, name, &resolved)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    isPath = true;
  } else {
    resolved = name;
    isPath = FhIsPathingUsed(name);
  }
  // Without this a lookup would create the file in the first directory tried, although it may
  // exist in a later one.
  const int searchFlags = osFlags & ~O_CREAT;
  if (g) g->notFoundName[0] = 0;

  int fd = -1;
  if (cwd == nullptr || isPath) {
    fd = OpenRetry(resolved, searchFlags);
  } else {
    std::string joined;
    if (JoinDirName(cwd, name, &joined)) {
      fd = OpenRetry(joined, searchFlags);
      if (fd >= 0) resolved = std::move(joined);
    } else {
      errno = ENAMETOOLONG;
    }
  }

  if (fd < 0) {
    // Recorded before the search path is tried, so a filled notFoundName does not mean that the
    // whole open failed.
    if (g) {
      size_t n = strnlen(name, sizeof g->notFoundName - 1);
      memcpy(g->notFoundName, name, n);
      g->notFoundName[n] = 0;
    }
    const char* path = (u && u->searchPath) ? u->searchPath : nullptr;
    if (!isPath && path && *path) {
      const char* p = path;
      if (*p == ':') ++p;
      // An empty element ends the search: ":a:b" looks in a and b, "a::b" only in a.
      while (*p && *p != ':') {
        const char* e = strchr(p, ':');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        std::string dir(p, len), cand;
        if (JoinDirName(dir.c_str(), name, &cand)) {
          fd = OpenRetry(cand, searchFlags);
          if (fd >= 0) {
            resolved = std::move(cand);
            break;
          }
          // Only a missing file moves the search on; another error, such as a denied access, is
          // reported instead of being hidden by a later directory. A joined name that is too long
          // just skips its directory.
          if (errno != ENOENT) return -1;
        }
        if (!e) break;
        p = e + 1;
      }
    }
  }

  if (fd < 0) {
    if (!(osFlags & O_CREAT)) return -1;
    if (!isPath && name[0] != '/') {
      const char* dir = EnvLookup("QOR_PREP");
      if (dir == nullptr) dir = EnvLookup("DEZIZ_PREP");
      // A variable found with an empty value still counts as found: the internal directory is then
      // not used, and the name is created as given.
      std::string dirCopy = dir ? dir : (cwd ? cwd : "");
      std::string cand;
      if (!dirCopy.empty() && JoinDirName(dirCopy.c_str(), name, &cand)) {
        fd = OpenRetry(cand, osFlags);
        if (fd >= 0) resolved = std::move(cand);
      }
    }
    if (fd < 0) {
      resolved = name;
      fd = OpenRetry(resolved, osFlags);
      if (fd < 0) return -1;
    }
  }

  if (fcb && (store == kStoreAlloc || store == kStoreUserSlot)) {
    if (!StoreName(fcb, resolved, store)) {
      // The caller gets no descriptor on this path, so it has to be closed here.
      CloseDescriptor(fd);
      errno = ENOMEM;
      return -1;
    }
  }
  return fd;
}
