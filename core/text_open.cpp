// Text file open, prepare and close: the local open shared with the data files
// of the index engines, the open-mode markers, the per-statement whole-file
// lock of shared files, and the close with its keep-open and delete forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/dmname.h"
#include "core/filepi.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"
#include "xml/xfile.h"
#include "remote/man_file.h"

namespace zad {
namespace {

// Whether FILEPI holds this FCB's file.
bool FilepiHolds(FCB* f) { return FhChkLst(f, nullptr) == 0; }

// Takes an FCB out of the FILEPI list.
void LeaveFilepi(FCB* f) { FhFilepiRemoveFcb(f); }

// The listed record locks of an FCB are taken again after a release of a
// range that covers them: the operating system drops every lock of the
// process inside a released range, listed ones too.
void RelockListed(FCB* f) {
  for (LockNode* n = f->heldLocks; n != nullptr; n = n->next) {
    LockRecord_Nowait(f, LockNodePos(n), n->length ? n->length : 1);
  }
}

uint8_t ModeFromFlags(uint32_t flags) {
  uint32_t m = flags & kOpenModeMask;
  if (m & kOpenRead) return kModeRead;
  if (m & kOpenExclusive) return kModeExclusive;
  if (m & kOpenShareNF) return kModeShare | kModeShareNF;
  return pGlobalFhData->optNoShareNFDefault ? kModeShare : kModeShare | kModeShareNF;
}

// Opens the resolved file. *created tells whether this call made the file.
int32_t OpenResolved(FCB* f, char* name, uint32_t create, bool* created) {
  *created = false;
  const int base = O_RDWR | O_CLOEXEC;
  int32_t fd = FhPathOpen(f, name, base, kStoreAlloc);
  if (fd < 0 && create && errno == ENOENT) {
    // Create it only when no one else has: then the file is ours to delete.
    fd = FhPathOpen(f, name, base | O_CREAT | O_EXCL, kStoreAlloc);
    if (fd >= 0)
      *created = true;
    else if (errno == EEXIST)
      fd = FhPathOpen(f, name, base | O_CREAT, kStoreAlloc);
  }
  if (fd < 0 && (f->mode & kModeRead) && errno != ENOENT)
    fd = FhPathOpen(f, name, O_RDONLY | O_CLOEXEC, kStoreAlloc);
  if (fd < 0) return -1;
  f->descriptor = fd;
  struct stat st;
  if (fstat(fd, &st) == 0) f->inode = static_cast<uint32_t>(st.st_ino);
  return 0;
}

uint16_t OpenFileImpl(FCB* f, char* name, uint32_t flags, uint32_t create, bool* created) {
  if (flags & kOpenNoTrans)
    f->flagsG |= kFgNoTrans;
  else
    f->flagsG &= static_cast<uint8_t>(~kFgNoTrans);
  f->eofRefresh = (flags & kOpenEofOnce) ? 1 : 0;
  f->flagsE |= kFeRefPos;
  f->mode = ModeFromFlags(flags);
  if (f->recordLen == 0) f->recordLen = 256;
  if (f->blockLen == 0) f->blockLen = f->recordLen;
  if (OpenResolved(f, name, create, created) != 0) {
    SetErrCell(errno);
    uint16_t e = FhIOErr();
    TxtFree(f);
    return e;
  }
  int64_t size = TextFileSize(f);
  if (size < 0 || TransLseek(f->descriptor, 0, SEEK_SET) < 0) {
    uint16_t e = TextIoFail();
    TxtFree(f);
    return e;
  }
  TextForgetPos(f);
  f->endOfFile = static_cast<uint64_t>(size);
  if (f->bufferAlloc == nullptr) {
    uint32_t cap = f->blockLen + 4u;
    if (FcbKind(f) == kKindAam && !(f->flagsB & kFbFixed)) cap = 2 * cap + 2;
    f->bufferAlloc = static_cast<uint8_t*>(OsMalloc(cap));
    if (f->bufferAlloc == nullptr) {
      TxtFree(f);
      return kErrNoMemory;
    }
    memset(f->bufferAlloc, 0, cap);
    f->bufferCap = cap;
    f->recordData = f->bufferAlloc + 2;
  }
  f->targetPos = f->blockBase = f->recordStart = f->curPos = 0;
  f->bufferOffset = f->column = f->validLen = 0;
  f->firstDirty = 0xFFFF;
  f->dirtyEnd = 0;
  return TextLock(f);
}

}  // namespace

uint16_t TextEnsureOpen(FCB* f) {
  if (!(f->mode & kModeReopenable)) return 0;
  return FhOpenTheFile(f);
}

}  // namespace zad

using namespace zad;

extern "C" {

int32_t OPENF(FCB* f, char* name, uint32_t create) {
  bool created;
  return OpenResolved(f, name, create, &created);
}

uint16_t FhOpenFile(FCB* f, char* name, uint32_t flags, uint32_t create) {
  bool created;
  return OpenFileImpl(f, name, flags, create, &created);
}

uint16_t TextLock(FCB* f) {
  TextForgetPos(f);  // the marker calls move the descriptor
  if (f->mode & kModeExclusive) {
    if (LockFHe(f, kLockNoWait, 0, 0) != 0) {
      TxtFree(f);
      return kErrExclusiveRefused;
    }
  } else if (f->mode & (kModeShare | kModeShareNF)) {
    if (LockFHs(f, kLockNoWait, 0, 0) != 0) {
      TxtFree(f);
      return kErrAccess;
    }
  }
  return 0;
}

namespace {

uint16_t OpenOnDataManager(FCB* f, FmanagerInfo* rec, uint32_t flags, uint8_t prepare) {
  f->descriptor = 0;
  return prepare ? FhManPrepD(f, rec, flags) : FhManOpenD(f, rec, flags);
}

}  // namespace

uint16_t FhOpenD(FCB* f, const char* name, uint32_t flags, uint8_t prepare) {
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  f->lastRecPos = ~0ull;
  f->conn = nullptr;
  if (flags & kOpenNoTrans)
    f->flagsG |= kFgNoTrans;
  else
    f->flagsG &= static_cast<uint8_t>(~kFgNoTrans);
  f->eofRefresh = (flags & kOpenEofOnce) ? 1 : 0;
  gNoPrepOrOpenSqlIo = (flags & kOpenSqlFlag) ? 1 : 0;

  char* osName = g->nameBuf;
  if (g->nameXlat != nullptr) {
    uint32_t r = g->nameXlat(f, const_cast<char*>(name), 0, 0, prepare, 1);
    if (r) return static_cast<uint16_t>(r);
  } else {
    if (name == nullptr || strlen(name) >= kNameMax) return kErrBadName;
    memmove(g->nameBuf, name, strlen(name) + 1);
  }

  FmanagerInfo rec;
  uint32_t remote = FhScanForFmanagerInfoEx(osName, &rec, (flags & kOpenNoRedirect) ? nullptr : f,
                                            prepare ? kDmKindPrep : kDmKindOpen, flags);
  if (!remote && prepare && !(flags & kOpenNoRedirect)) remote = FhCheckForMfdFile(f, osName, &rec);
  if (remote) return OpenOnDataManager(f, &rec, flags, prepare);
  if (FhSqlIoCheckFileName(osName) != nullptr) {
    f->descriptor = 0;
    return prepare ? FhSqlPrepD(f, osName, flags) : FhSqlOpenD(f, osName, flags);
  }

  // What the caller set in the FCB, for a redirect file found below: the
  // FCB then goes to the data manager as it came.
  FCB asGiven = *f;
  FhInitFcb(f);
  bool created = false;
  uint16_t r = OpenFileImpl(f, osName, flags, prepare ? O_CREAT : 0, &created);
  if (r) {
    FhMoveNameToUFcbName(kNoFcb, g->notFoundName[0] ? g->notFoundName : osName);
    u->lastErrFcb = f;
    return r;
  }

  if (!prepare && (f->endOfFile == kFmiSize || f->endOfFile == kFmiShortSize)) {
    uint8_t head[kFmiSize];
    int32_t n = -1;
    if (TransLseek(f->descriptor, 0, SEEK_SET) == 0)
      n = TransRead(f->descriptor, head, static_cast<uint32_t>(f->endOfFile));
    TextForgetPos(f);
    if (n == static_cast<int32_t>(f->endOfFile) &&
        FhCheckForMfdSize(static_cast<uint32_t>(f->endOfFile), 0, head) &&
        FmiDecode(head, static_cast<size_t>(n), &rec)) {
      TxtFree(f);
      // The owned blocks went with the local open; nothing else of it stays.
      asGiven.name = asGiven.openDir = nullptr;
      asGiven.bufferAlloc = asGiven.recordData = nullptr;
      asGiven.compareBuf = nullptr;
      asGiven.savedSeqBuf = asGiven.extraBuffer = nullptr;
      asGiven.descriptor = 0;
      asGiven.heldLocks = nullptr;
      *f = asGiven;
      return OpenOnDataManager(f, &rec, flags, prepare);
    }
  }

  int32_t er = AutoDetectEor(f, reinterpret_cast<uint8_t*>(g->nameBuf), 100, flags);
  if (er != 0) {
    u->lastErrName.type = 0;
    u->lastErrName.length = 0;
    u->lastErrName.start = 0;
    uint16_t e;
    if (er == -2) {
      errno = 30;
      SetErrCell(30);
      e = kErrEorMismatch;
    } else {
      e = TextIoFail();
    }
    TxtFree(f);
    u->lastErrFcb = f;
    return e;
  }
  InitEor(f);
  if (f->flagsB & kFbFixed) {
    f->blockLen = static_cast<uint16_t>(f->blockLen + f->eorLen);
    if (u->recordMode) f->recordLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  }
  // Only a file that this PREPARE made may be deleted by a CLOSE that follows
  // it without a statement.
  if (prepare && created) f->flagsC |= kFcPreparedUntouched;
  f->flagsC |= kFcNoStatement;
  uint16_t result = 0;
  if (ShareOutsideFilepi(f)) {
    result = ShareCls(f, 0);
    u->lastErrFcb = result ? f : nullptr;
  } else {
    u->lastErrFcb = nullptr;
  }
  if (!u->recordMode) TxtFillRecord(f, ' ', (f->flagsB & kFbFixed) ? 1 : 0);
  f->openScratch = 0;
  return result;
}

uint16_t ShareOpenLock(FCB* f, uint32_t mode) {
  if (pGlobalU->filepiList != nullptr && FilepiHolds(f)) return 0;
  int32_t r = LockStatementFile(f, (mode & 2) ? kLockWait : kLockNoWait);
  if (r == -3) return static_cast<uint16_t>(-3);
  if (r != 0) return TextIoFail();
  f->flagsE |= kFeStmtLock;
  return 0;
}

uint16_t UpdateEofForFCB(FCB* f) {
  int64_t size = TextFileSize(f);
  if (size < 0) return TextIoFail();
  if (static_cast<uint64_t>(size) > f->endOfFile) {
    f->endOfFile = static_cast<uint64_t>(size);
    f->flagsB &= static_cast<uint8_t>(~kFbEof);
  }
  return 0;
}

uint16_t ShareOpen(FCB* f, uint32_t mode) {
  if (mode & 1) {
    if (uint16_t r = ShareOpenLock(f, mode)) return r;
  }
  return UpdateEofForFCB(f);
}

uint16_t ShareCls(FCB* f, uint32_t) {
  uint16_t r = (f->flagsB & kFbDirty) ? BufferWrite(f, f->bufferOffset) : 0;
  if (f->flagsE & kFeStmtLock) {
    f->flagsE &= static_cast<uint8_t>(~kFeStmtLock);
    if (UnlockStatementFile(f) != 0) return TextIoFail();
    RelockListed(f);
  }
  return r;
}

int32_t TxtFree(FCB* f) {
  int saved = errno;
  int32_t rc = 0;
  UserData* u = pGlobalU;
  if (u && u->lastApiFcb == f && !(pGlobalFhData->apiOptions & 1)) u->lastApiFcb = nullptr;
  // A data-manager FCB holds the server's handle, not a descriptor; a
  // reopenable FCB keeps the number of a descriptor that is already closed.
  FhManDropConnection(f);  // nothing without a connection
  const bool local = !(f->mode & kModeReopenable);
  if (f->heldLocks != nullptr && f->descriptor > 0 && local) UnLockFileRecords(f);
  if (f->descriptor >= 1 && local) rc = CloseDescriptor(f->descriptor);
  OsFree(f->name);
  OsFree(f->openDir);
  OsFree(f->bufferAlloc);
  OsFree(f->compareBuf);
  OsFree(f->savedSeqBuf);
  OsFree(f->extraBuffer);
  void* ctx = f->context;
  memset(static_cast<void*>(f), 0, sizeof *f);
  f->context = ctx;
  errno = saved;
  return rc;
}

void TxtFillRecord(FCB* f, uint8_t byte, uint8_t withEor) {
  uint32_t room = BufferRoom(f);
  uint32_t n = f->recordLen < room ? f->recordLen : room;
  memset(f->recordData, byte, n);
  if (withEor)
    for (uint8_t i = 0; i < f->eorLen && n + i < room; ++i) f->recordData[n + i] = f->eorBytes[i];
}

uint16_t FhCloseD(FCB* f, uint32_t mode) {
  if (f == nullptr || f->descriptor == 0) return 0;
  // An XML file closes as one: its descriptor word is no descriptor.
  if (FcbKind(f) == kKindXml || (f->flagsF & kFfXml)) return static_cast<uint16_t>(FhCloseX(f, 0));
  if (uint16_t t = TransLeaveForClose(f)) return t;
  if (mode == 4) mode = 0;
  UserData* u = pGlobalU;
  if (f->conn != nullptr) {
    if (u->closeByLogoff) {
      FhManDropConnection(f);
    } else {
      FhManCloseD(f, mode);
    }
    // A keep-open close leaves the FCB with its connection, to be reopened.
    if (f->conn == nullptr) TxtFree(f);
    return 0;
  }
  if (f->mode & kModeSql) return FhSqlCloseD(f, mode);
  if (f->mode & kModeReopenable) {
    // Kept by an earlier keep-open close: nothing is open any more.
    if (u->keepOpenMode == 0) TxtFree(f);
    return 0;
  }
  uint16_t r = 0;
  if (f->flagsB & kFbDirty) r = BufferWrite(f, f->bufferOffset);
  bool closed = false;
  if (mode == kCloseDelete && (f->mode & kModeExclusive)) {
    if (UnlockFH(f, 0, 0) != 0) {
      uint16_t e = TextIoFail();
      u->lastErrFcb = f;
      FhMoveNameToUFcbName(f, nullptr);
      return e;
    }
    unlink(f->name);
    CloseDescriptor(f->descriptor);
    f->descriptor = 0;
    closed = true;
  } else if (u->keepOpenMode == 0 && (f->flagsC & kFcPreparedUntouched) && !u->closeByLogoff) {
    unlink(f->name);
    CloseDescriptor(f->descriptor);
    f->descriptor = 0;
    closed = true;
  }
  if (!closed) {
    if (f->heldLocks != nullptr) UnLockFileRecords(f);
    int rc;
    if (!(f->mode & kModeRead) || (f->flagsA & kFaFilepi)) {
      if (u->keepOpenMode == 0) LeaveFilepi(f);
      UnlockFH(f, 0, 0);
      rc = CloseDescriptor(f->descriptor);
      if (rc != 0 && r == 0) r = TextIoFail();
    } else {
      rc = CloseDescriptor(f->descriptor);
      if (rc != 0 && r == 0) r = kErrOs;
    }
    if (rc != 0) {
      f->descriptor = 0;
    } else if (u->keepOpenMode != 0) {
      f->mode |= kModeReopenable;
    } else {
      f->descriptor = 0;
    }
  }
  if (u->keepOpenMode == 0) {
    if (r) {
      u->lastErrFcb = f;
      FhMoveNameToUFcbName(f, nullptr);
    }
    // Whatever way the file went, the freed FCB must not stay in the
    // FILEPI list: its cleared link would cut the list there.
    LeaveFilepi(f);
    TxtFree(f);
  }
  return r;
}

uint16_t FhOpenTheFile(FCB* f) {
  if (f->conn != nullptr) {
    uint16_t r = FhManOpenTheFile(f);
    if (r) TxtFree(f);
    return r;
  }
  if (f->mode & kModeSql) return 0;
  if (f->name == nullptr) return kErrNotOpen;
  int fd = open(f->name, O_RDWR | O_CLOEXEC);
  if (fd < 0 && (f->mode & kModeRead)) fd = open(f->name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetErrCell(errno);
    uint16_t e = FhIOErr();
    f->descriptor = 0;
    f->mode &= static_cast<uint8_t>(~kModeReopenable);
    TxtFree(f);
    return e;
  }
  f->descriptor = fd;
  f->mode &= static_cast<uint8_t>(~kModeReopenable);
  struct stat st;
  if (fstat(fd, &st) == 0) f->inode = static_cast<uint32_t>(st.st_ino);
  int64_t size = TextFileSize(f);
  if (size > 0 && static_cast<uint64_t>(size) > f->endOfFile) {
    f->endOfFile = static_cast<uint64_t>(size);
    f->flagsB &= static_cast<uint8_t>(~kFbEof);
  }
  if (f->flagsB & kFbBufferValid) {
    uint16_t off = f->bufferOffset;
    uint16_t r = ReadUSectorWithMode(f, 0);
    f->bufferOffset = off;
    if (r) {
      TxtFree(f);
      return r;
    }
  }
  uint16_t r = TextLock(f);
  return r;
}

uint32_t DeleteIfLastFile(FCB* f) {
  if ((f->mode & kModeExclusive) && (f->flagsF & kFfHostSameFile)) {
    int32_t fd = f->descriptor;
    f->descriptor = 0;
    if (pGlobalFhData->closeCheck) {
      uint32_t st = pGlobalFhData->closeCheck(0, fd, 0);
      if (st) {
        f->descriptor = fd;
        return st;
      }
    }
    unlink(f->name);
    CloseDescriptor(fd);
    return 0;
  }
  unlink(f->name);
  CloseDescriptor(f->descriptor);
  f->descriptor = 0;
  return 0;
}

}  // extern "C"
