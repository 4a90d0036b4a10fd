// Library start-up, the statement prologue and the small shared functions of
// the file control block: InitEor, FhInitFcb, FhIOErr, FhMoveNameToUFcbName.
#include <cerrno>
#include <cstring>

#include "core/host.h"
#include "core/os.h"
#include "core/prologue.h"

extern "C" {
// The ISI verify log reads its directory and installs the engine's hooks.
int32_t FhVerifyLogInit(void);

GlobalFhData* pGlobalFhData = nullptr;
UserData* pGlobalU = nullptr;

void FhWriteToLogFncX(void) {}
void FhShowDebugDataFncX(void) {}

uint32_t FhStartup(uint32_t version, GlobalFhData* global, UserData* user) {
  if (version != 53) return 1;
  // A missing per-user block would only crash the first statement; it is
  // refused like a missing global block.
  if (global == nullptr || user == nullptr) return 2;
  pGlobalFhData = global;
  pGlobalU = user;
  global->startupState = 1;
  if (global->logWrite == nullptr) {
    global->logWrite = FhWriteToLogFncX;
    global->debugShow = FhShowDebugDataFncX;
  }
  global->scratchSector = global->scratch;
  OsSetupTheNames();
  FhVerifyLogInit();
  return 0;
}

void InitEor(FCB* f) {
  static constexpr uint8_t kEndOfRecord[4][3] = {
      {13, 0, 1}, {13, 10, 2}, {10, 0, 1}, {10, 13, 2}};
  if (f->eorType > 3) return;
  f->eorBytes[0] = kEndOfRecord[f->eorType][0];
  f->eorBytes[1] = kEndOfRecord[f->eorType][1];
  f->eorLen = kEndOfRecord[f->eorType][2];
}

void FhInitFcb(FCB* f) {
  GlobalFhData* g = pGlobalFhData;
  f->fileLockStart = g->fileLockStart;
  f->fileLockLen = g->fileLockLen;
  f->recordLockBase = g->recordLockBase;
  f->indexLockOffset = g->indexLockOffset;
}

uint16_t FhIOErr(void) {
  using namespace zad;
  int32_t e = GetErrCell();
  if (pGlobalFhData && pGlobalFhData->transLevel != 0 && e > 100) return kErrTransaction;
  switch (e) {
    case ENOENT: return kErrNotFound;
    case EIO: case EFBIG: case ENOSPC: return kErrIo;
    case EBADF: return kErrNotOpen;
    case EACCES: case EROFS: return kErrAccess;
    case ENOTDIR: case EISDIR: return kErrBadName;
    case ENFILE: case EMFILE: return kErrTooManyFiles;
    default: return kErrOther;
  }
}

void FhMoveNameToUFcbName(FCB* f, const char* name) {
  UserData* u = pGlobalU;
  if (u == nullptr) return;
  const char* src = name;
  if (f != kNoFcb && f != nullptr && f->name != nullptr) src = f->name;
  HostString240& s = u->lastErrName;
  if (src == nullptr) {
    s.type = 0;
    return;
  }
  size_t n = strnlen(src, sizeof s.text);
  s.type = ' ';
  s.capacity = sizeof s.text;
  s.length = static_cast<uint32_t>(n);
  s.start = n ? 1 : 0;
  memcpy(s.text, src, n);
}
}  // extern "C"

namespace zad {

Route Prologue(FCB* f, Stmt kind, uint16_t* err) {
  UserData* u = pGlobalU;
  if (u) {
    u->lastErrFcb = f;
    u->lastErrName.type = 0;
    u->lastErrName.length = 0;
    u->lastErrName.start = 0;
  }
  if (f == nullptr || f->descriptor == 0) {
    *err = kErrNotOpen;
    return Route::Error;
  }
  // An XML file's descriptor word is no descriptor: its records are reached
  // only through the XML-file statements.
  if (FcbKind(f) == kKindXml || (f->flagsF & kFfXml)) {
    *err = kErrNotOpen;
    return Route::Error;
  }
  if (kind == Stmt::Write && (f->mode & kModeRead)) {
    *err = kErrReadOnly;
    return Route::Error;
  }
  if (kind != Stmt::NoTrans && pGlobalFhData && pGlobalFhData->transLevel != 0 &&
      !(f->flagsG & (kFgInTrans | kFgNoTrans))) {
    if (kind != Stmt::Read || TransJoinFcb(f) != 0) {
      *err = kErrTransaction;
      return Route::Error;
    }
  }
  if (f->conn != nullptr) return Route::Remote;
  if (f->mode & kModeSql) return Route::Sql;
  return Route::Local;
}

}  // namespace zad
