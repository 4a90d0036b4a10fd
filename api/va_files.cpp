// The VA_ calls on files by name (erase, rename, copy), FILEPI over a set of
// open handles, and the SORT, INDEX and AAMDEX utilities run from a command
// text. Every name and command is copied with a NUL into memory of its own,
// freed before the call returns.
#include <cstdio>
#include <cstring>

#include "api/va_internal.h"
#include "core/filename_ops.h"
#include "core/filepi.h"
#include "core/host.h"
#include "core/names.h"
#include "util/cmd.h"

// The AAMDEX engine.
extern "C" int32_t FhAamIndex(int32_t argc, char** argv, char* commandText,
                              const char* managerAddress, FILE* log);

namespace zad::va {
namespace {

// A text copied with a NUL behind it, freed when the copy goes.
struct Copy {
  char* p = nullptr;
  Copy() = default;
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() {
    if (p) OsFree(p);
  }
  // False when memory ran out or the text is unusable (null with a length,
  // or a negative length).
  bool Take(const char* text, int32_t len, uint32_t room) {
    if (len < 0 || (text == nullptr && len > 0)) return false;
    p = static_cast<char*>(OsMalloc(room));
    if (p == nullptr) return false;
    memset(p, 0, room);
    if (len) memcpy(p, text, static_cast<size_t>(len));
    return true;
  }
};

// One name of a call on files by name: its copy and its expansion.
struct Name {
  Copy text, room;
  char* expanded = nullptr;
};

// Copies and expands a name: 0, kVaNoMemory or kVaNoExpand.
int32_t Expand(Name& n, const char* name, int32_t len) {
  if (len < 0 || (name == nullptr && len > 0)) return kVaNoExpand;
  if (!n.text.Take(name, len, static_cast<uint32_t>(len) + 1)) return kVaNoMemory;
  // The expansion fills at most a whole name buffer of the core.
  uint32_t room = static_cast<uint32_t>(len) + 250;
  if (room < kNameMax) room = static_cast<uint32_t>(kNameMax);
  if (!n.room.Take(nullptr, 0, room)) return kVaNoMemory;
  n.expanded = MacroFN(n.text.p, n.room.p);
  return n.expanded ? 0 : kVaNoExpand;
}

// The result of a statement on files by name.
int32_t NameResult(uint16_t code) { return code ? MapErr(code) : 1; }

// The FCB of a handle in any of the three lists, or null.
FCB* HandleFcb(intptr_t handle) {
  for (VaKind k : {VaKind::Isi, VaKind::Aam, VaKind::Txt})
    if (VaHandle* h = Find(k, handle)) return &h->fcb;
  return nullptr;
}

bool InFilepiList(const FCB* f) {
  for (const FCB* p = pGlobalU->filepiList; p; p = p->filepiLink)
    if (p == f) return true;
  return false;
}

// The utilities' common steps: the copies, the engine, the mapped result.
enum class Utility { Sort, Index, Aamdex };

int32_t RunUtility(Utility which, const char* cmd, int32_t cmdLen, const char* mgr,
                   int32_t mgrLen) {
  if (int32_t r = LazyStart()) return r;
  ClearErrCell();
  Copy command, manager;
  if (!command.Take(cmd, cmdLen, static_cast<uint32_t>(cmdLen < 0 ? 0 : cmdLen) + 1))
    return kVaNoMemory;
  if (mgr != nullptr && mgrLen > 0 &&
      !manager.Take(mgr, mgrLen, static_cast<uint32_t>(mgrLen) + 1))
    return kVaNoMemory;
  int32_t r;
  switch (which) {
    case Utility::Sort:
      r = FhSortIndex(0, nullptr, command.p, manager.p, nullptr, 1);
      break;
    case Utility::Index:
      r = FhSortIndex(0, nullptr, command.p, manager.p, nullptr, 0);
      break;
    default:
      r = FhAamIndex(0, nullptr, command.p, manager.p, nullptr);
      // The option that only shows what the index holds ends the run as
      // INDEX's does: with nothing to build, which is a success.
      if (r == kRcShown) r = 0;
      break;
  }
  return r == 0 ? 1 : MapErr(CvtSortErr(r));
}

}  // namespace
}  // namespace zad::va

using namespace zad;
using namespace zad::va;

extern "C" {

int32_t VA_Erase(const char* name, int32_t len) {
  if (int32_t r = LazyStart()) return r;
  ClearErrCell();
  Name n;
  if (int32_t r = Expand(n, name, len)) return r;
  return NameResult(FhErase(n.expanded, kEraseReportFailed));
}

int32_t VA_Rename(const char* oldName, int32_t oldLen, const char* newName, int32_t newLen) {
  if (int32_t r = LazyStart()) return r;
  ClearErrCell();
  Name from, to;
  if (int32_t r = Expand(from, oldName, oldLen)) return r;
  if (int32_t r = Expand(to, newName, newLen)) return r;
  uint16_t code = FhRename(from.expanded, to.expanded);
  // The new name was linked but the old one could not be removed (the link
  // is taken back, I00): the code has no number of its own, and the call
  // must not look like a success.
  return code ? FailNumber(code) : 1;
}

int32_t VA_CopyFile(const char* from, int32_t fromLen, const char* to, int32_t toLen) {
  if (int32_t r = LazyStart()) return r;
  ClearErrCell();
  Name src, dst;
  if (int32_t r = Expand(src, from, fromLen)) return r;
  if (int32_t r = Expand(dst, to, toLen)) return r;
  return NameResult(FhCopyFile(src.expanded, dst.expanded));
}

int32_t VA_FilePI(const VA_HANDLE* handles) {
  ClearErrCell();
  bool empty = handles == nullptr || handles[0] == 0;
  // Before the start no file is open: nothing to hold, and no handle is one
  // of the library's.
  if (!ZadAdezadActive || pGlobalU == nullptr) return empty ? 1 : kVaBadHandle;
  if (pGlobalU->filepiList) return empty ? 1 : kVaFilepiActive;
  if (empty) return 1;
  // Every handle must be an open handle of the library; none is linked
  // before all are known.
  for (const VA_HANDLE* p = handles; *p; ++p)
    if (HandleFcb(*p) == nullptr) return kVaBadHandle;
  for (const VA_HANDLE* p = handles; *p; ++p) {
    FCB* f = HandleFcb(*p);
    if ((f->mode & kModeExclusive) || InFilepiList(f)) continue;
    f->filepiLink = pGlobalU->filepiList;
    pGlobalU->filepiList = f;
  }
  ClearErrCell();
  if (pGlobalU->filepiList == nullptr) return 1;
  uint32_t code = FhFilepi(1, 0);
  return code ? MapErr(code) : 1;
}

int32_t VA_FilePIEnd(void) {
  ClearErrCell();
  if (!ZadAdezadActive || pGlobalU == nullptr || pGlobalU->filepiList == nullptr) return 0;
  uint32_t code = FhUnFilepi();
  return code ? MapErr(code) : 1;
}

int32_t VA_Sort(const char* cmd, int32_t cmdLen, const char* mgr, int32_t mgrLen) {
  return RunUtility(Utility::Sort, cmd, cmdLen, mgr, mgrLen);
}

int32_t VA_Index(const char* cmd, int32_t cmdLen, const char* mgr, int32_t mgrLen) {
  return RunUtility(Utility::Index, cmd, cmdLen, mgr, mgrLen);
}

int32_t VA_Aamdex(const char* cmd, int32_t cmdLen, const char* mgr, int32_t mgrLen) {
  return RunUtility(Utility::Aamdex, cmd, cmdLen, mgr, mgrLen);
}

}  // extern "C"
