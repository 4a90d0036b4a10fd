// AAM open, prepare and close: the index file and the data file that its
// header names, opened and locked together, and released together on every
// failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/dmname.h"
#include "core/errors.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/os.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"
#include "core/trans_cache.h"
#include "index/aam/aam.h"
#include "remote/man_file.h"
#include "index/aam/aam_engine.h"

namespace zad::aam {
namespace {

uint8_t ModeBits(uint32_t options, bool shareNFDefault) {
  switch (options & kAoModeMask) {
    case 0x00:
      return shareNFDefault && !(pGlobalFhData && pGlobalFhData->optNoShareNFDefault)
                 ? kModeShare | kModeShareNF
                 : kModeShare;
    case 0x10: return kModeExclusive;
    case 0x20: return kModeShare | kModeShareNF;
    case 0x40: return kModeRead;
    default: return 0;
  }
}

// The FCB and descriptor bits that open and prepare both set first.
void SetOpenBits(FCB* f, AamDescriptor* d, uint32_t options, bool shareNFDefault) {
  f->flagsD &= static_cast<uint8_t>(~kFdListVerified);
  if (options & kAoNoTrans)
    f->flagsG |= kFgNoTrans;
  else
    f->flagsG &= static_cast<uint8_t>(~kFgNoTrans);
  f->eofRefresh = (options & kAoEofOnce) ? 1 : 0;
  uint8_t m = ModeBits(options, shareNFDefault);
  f->mode = m;
  d->mode = static_cast<uint8_t>(m | ((options & kAoDescBit) ? kDmOpt100000 : 0));
}

char* CopyString(const char* s) {
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n)));
  if (p) memcpy(p, s, n);
  return p;
}

// Names a routed file in the descriptor (for the error reports of the route).
void NameInDescriptor(AamDescriptor* d, const char* name) {
  if (d->name) OsFree(d->name);
  d->name = CopyString(name);
  d->nameLen = d->name ? static_cast<uint16_t>(strlen(d->name) + 1) : 0;
}

void SetLastErrName(const char* name) { FhMoveNameToUFcbName(nullptr, name); }

// The name that the last failed path search could not find.
const char* NotFoundName(const char* fallback) {
  return pGlobalFhData && pGlobalFhData->notFoundName[0] ? pGlobalFhData->notFoundName
                                                         : fallback;
}

// Opens an index file through the path search; the resolved name and the
// directory move into the descriptor. -1 with errno on failure.
int OpenIndex(AamDescriptor* d, char* name, int osFlags) {
  FCB tmp;
  memset(&tmp, 0, sizeof tmp);
  int fd = FhPathOpen(&tmp, name, osFlags | O_CLOEXEC, kStoreAlloc);
  if (fd < 0) {
    int e = errno;
    if (tmp.name) OsFree(tmp.name);
    if (tmp.openDir) OsFree(tmp.openDir);
    errno = e;
    return -1;
  }
  if (d->name) OsFree(d->name);
  if (d->openDir) OsFree(d->openDir);
  d->descriptor = fd;
  d->name = tmp.name;
  d->openDir = tmp.openDir;
  d->nameLen = tmp.nameLen;
  d->dirLen = tmp.dirLen;
  return fd;
}

// The host's name translation (slot 18) into out; without a callback the
// name is taken as it is.
uint16_t XlatName(FCB* f, const char* name, char* out, size_t outSize, uint32_t prepare) {
  GlobalFhData* g = pGlobalFhData;
  const char* src = name;
  if (g->nameXlat) {
    uint32_t r = g->nameXlat(f, const_cast<char*>(name), 0, 0, prepare, 1);
    if (r) return static_cast<uint16_t>(r);
    src = g->nameBuf;
  }
  size_t n = strnlen(src, outSize);
  if (n >= outSize) return kErrBadName;
  memmove(out, src, n + 1);
  return 0;
}

// The FCB bits that follow from the header flags.
void ApplyHeaderFlags(FCB* f, AamDescriptor* d) {
  const uint8_t fl = d->header.flags;
  if (fl & kHfVariable)
    f->flagsB &= static_cast<uint8_t>(~kFbFixed);
  else
    f->flagsB |= kFbFixed;
  if (fl & kHfCompress)
    f->flagsA |= kFaFileCompressed;
  else
    f->flagsA &= static_cast<uint8_t>(~kFaFileCompressed);
  if (fl & (kHfVariable | kHfCompress | kHfAppend)) {
    f->flagsA |= kFaAppend;
    d->aamFlags |= kAfAppendish;
  } else {
    f->flagsA &= static_cast<uint8_t>(~kFaAppend);
  }
  if (fl & kHfUpper) d->aamFlags |= kAfUpper;
}

// Record buffer of a data file behind an index: one block, or two blocks for
// variable-length records, so that a slot is read with the byte before it.
uint16_t AllocRecordBuffer(FCB* f) {
  uint32_t cap = f->blockLen + 4u;
  if (!(f->flagsB & kFbFixed)) cap = 2 * cap + 2;
  if (f->bufferAlloc && f->bufferCap >= cap) {
    f->recordData = f->bufferAlloc + 2;
    return 0;
  }
  uint8_t* p = static_cast<uint8_t*>(OsMalloc(cap));
  if (p == nullptr) return kErrNoMemory;
  memset(p, 0, cap);
  if (f->bufferAlloc) OsFree(f->bufferAlloc);
  f->bufferAlloc = p;
  f->bufferCap = cap;
  f->recordData = p + 2;
  return 0;
}

// Releases what a failing open or prepare holds: the whole-file lock, the
// index file, the data file; returns the code.
struct Cleanup {
  FCB* f;
  AamDescriptor* d;
  bool locked = false;
  bool index = false;
  bool data = false;
  uint16_t operator()(uint16_t code, int32_t detail = -1) {
    int e = errno;
    if (locked) UnlockFH(f, 0, 0);
    if (index) AamFree(d);
    if (data) TxtFree(f);
    if (detail >= 0) SetErrCell(detail);
    errno = detail >= 0 ? detail : e;
    return code;
  }
};

uint16_t OsFail() { return TextIoFail(); }

}  // namespace

void CalcKeys(FCB* f, AamDescriptor* d, uint8_t mask) {
  size_t avail = f->validLen;
  uint32_t room = BufferRoom(f);
  if (avail == 0 || avail > room) avail = room;
  HashRecordKeys(d->header, HashCtxOf(f), !(f->flagsB & kFbFixed), f->recordData, avail, mask,
                 d->signature);
}

// The data file of an Exclusive index, which no other process writes, has
// its records cached by the transaction layer, so that candidate checks and
// reads make no system call; the layer writes every change through.
void HoldDataAlone(FCB* f) {
  if ((f->mode & kModeExclusive) && SoleDescriptor(f->descriptor))
    TransCacheStart(f->descriptor);
}

Route AamPrologue(FCB* f, Stmt kind, uint16_t* err) {
  Route route = Prologue(f, kind, err);
  if (route != Route::Local || !(f->mode & kModeReopenable)) return route;
  AamDescriptor* d = AamDesc(f);
  if ((*err = TextEnsureOpen(f)) != 0) {
    // The data file's FCB is already freed.
    AamFree(d);
    return Route::Error;
  }
  if (d == nullptr || d->name == nullptr) return route;
  int fd = open(d->name, ((d->mode & kModeRead) ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    SetErrCell(errno);
    *err = FhIOErr();
    SetLastErrName(d->name);
    AamFree(d);
    TxtFree(f);
    return Route::Error;
  }
  d->descriptor = fd;
  HoldDataAlone(f);
  return route;
}

}  // namespace zad::aam

using namespace zad;
using namespace zad::aam;

extern "C" {

int32_t AamFree(AamDescriptor* d) {
  if (d == nullptr) return 0;
  int e = errno;
  int32_t r = 0;
  AamCacheFree(d);
  if (d->descriptor > 1) r = CloseDescriptor(d->descriptor);
  if (d->name) OsFree(d->name);
  if (d->openDir) OsFree(d->openDir);
  if (d->keyTextAlloc) OsFree(d->keyTextAlloc);
  memset(d, 0, sizeof *d);
  errno = e;
  return r;
}

uint16_t FhOpenA(FCB* f, char* name, uint8_t dontCare, uint32_t options) {
  AamDescriptor* d = f ? AamDesc(f) : nullptr;
  if (d == nullptr || name == nullptr) return kErrNotOpen;
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  InstallTransOps();
  SetOpenBits(f, d, options, true);
  FcbSetKind(f, kKindAam);

  FmanagerInfo rec;
  if (FhScanForFmanagerInfoEx(name, &rec, f, kDmKindOpen, options)) {
    NameInDescriptor(d, name);
    f->conn = nullptr;
    f->descriptor = 0;
    uint16_t r = FhManOpenA(f, &rec, dontCare, options);
    if (r) AamFree(d);
    return r;
  }
  gNoPrepOrOpenSqlIo = (options & kAoSqlFlag) ? 1 : 0;
  char* use = FhSqlIoAddUseOpen(name);
  if (use == nullptr) use = name;
  if (FhSqlIoCheckFileName(use)) {
    NameInDescriptor(d, use);
    uint16_t r = FhSqlOpenA(f, use, dontCare, options);
    if (r) AamFree(d);
    return r;
  }

  Cleanup fail{f, d};
  const int osFlags = (f->mode & kModeRead) ? O_RDONLY : O_RDWR;
  if (OpenIndex(d, use, osFlags) < 0) {
    SetErrCell(errno);
    SetLastErrName(NotFoundName(use));
    return FhIOErr();
  }
  fail.index = true;
  d->headerSectors = kHeaderSectors;

  uint8_t head[1024];
  int32_t n = -1;
  if (TransLseek(d->descriptor, 0, 0) >= 0) n = TransRead(d->descriptor, head, sizeof head);
  if (n != 1024 && n != 768 && n != 512) {
    // A redirect file: the index it names on its data manager is opened.
    if (n >= 0 && FhCheckForMfdSize(static_cast<uint32_t>(n), 0, head) &&
        FmiDecode(head, static_cast<size_t>(n), &rec)) {
      CloseDescriptor(d->descriptor);
      d->descriptor = 0;
      f->conn = nullptr;
      f->descriptor = 0;
      uint16_t r = FhManOpenA(f, &rec, dontCare, options);
      if (r) AamFree(d);
      return r;
    }
    if (n < 0) return fail(OsFail());
    return fail(kErrOther);
  }
  DecodedHeader info;
  uint16_t detail = 0;
  uint16_t hr = DecodeAamHeader(head, static_cast<size_t>(n), &d->header, &info, &detail);
  if (hr != 0) {
    SetLastErrName(d->name);
    if (u) u->lastErrFcb = f;
    return fail(hr, detail);
  }
  if (info.old87) {
    d->headerSectors = kHeader87Sectors;
    d->aamFlags |= kAfOld87;
    f->flagsG |= kFgOld87;
  }
  f->eorType = static_cast<uint8_t>(d->header.flags >> kHfEorShift);
  f->flagsF &= static_cast<uint8_t>(~kFfEorPending);
  if (dontCare != 0) d->header.dontCare = dontCare;

  // The data file: a stored name without a directory is looked for beside
  // the index file first.
  const char* dataName = d->header.dataName;
  char joined[1024];
  bool opened = false;
  const char* idx = d->name ? d->name : use;
  const char* slash = strrchr(idx, '/');
  const char* colon = strrchr(idx, ':');
  const char* cut = slash > colon ? slash : colon;
  if (strchr(dataName, '/') == nullptr && cut != nullptr) {
    size_t dirLen = static_cast<size_t>(cut - idx) + 1;
    if (dirLen + strlen(dataName) < sizeof joined) {
      memcpy(joined, idx, dirLen);
      strcpy(joined + dirLen, dataName);
      opened = OPENF(f, joined, 0) == 0;
    }
  }
  if (!opened) {
    char plain[kDataNameMax + 1];
    strcpy(plain, dataName);
    if (OPENF(f, plain, 0) != 0) {
      SetErrCell(errno);
      SetLastErrName(NotFoundName(plain));
      return fail(FhIOErr());
    }
  }
  fail.data = true;
  if (uint16_t r = TextLock(f)) {
    fail.data = false;  // TextLock has let the data file go
    SetLastErrName(dataName);
    return fail(r);
  }
  int32_t er = SetEorType(f, options);
  if (er == -1) return fail(OsFail());
  if (er == -2) return fail(kErrEorMismatch, kDetEor);

  int64_t size = TransLseek(f->descriptor, 0, 2);
  if (size < 0) return fail(OsFail());
  f->endOfFile = static_cast<uint64_t>(size);
  ApplyHeaderFlags(f, d);
  f->recordLen = d->header.recordLen;
  f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  if (uint16_t r = AllocRecordBuffer(f)) return fail(r);
  d->recordBuf = f->recordData;
  f->validLen = 0;
  f->firstDirty = 0xFFFF;
  FhInitFcb(f);
  if (UnixCheckFileByInode(f->descriptor, d->descriptor) == 0)
    return fail(kErrBadName, kDetSameFileOpen);
  if (info.old87 && ((options & kAo87B) || (g->options & kOptPrep87B))) {
    d->aamFlags |= kAf87B;
    f->flagsG |= kFg87B;
  }
  d->dataPos = ~0ull;
  HoldDataAlone(f);
  if (ShareOutsideFilepi(f)) {
    uint16_t r = ShareCls(f, 1);
    if (r) return fail(r);
  }
  return 0;
}

uint16_t FhPrepA(FCB* f, char* dataName, char* indexName, uint32_t options) {
  AamDescriptor* d = f ? AamDesc(f) : nullptr;
  if (d == nullptr || dataName == nullptr || indexName == nullptr) return kErrNotOpen;
  InstallTransOps();
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  memcpy(d->header.signature, "VAAM", 4);
  d->header.version = kVersionNative;
  d->headerSectors = kHeaderSectors;
  SetOpenBits(f, d, options, true);
  gNoPrepOrOpenSqlIo = (options & kAoSqlFlag) ? 1 : 0;
  FcbSetKind(f, kKindAam);

  // The header the caller filled must be one that an open accepts.
  {
    uint16_t detail = 0;
    uint8_t img[kHeaderSize];
    EncodeAamHeader(d->header, img);
    AamHeader check;
    DecodedHeader info;
    uint16_t r = DecodeAamHeader(img, sizeof img, &check, &info, &detail);
    if (r != 0) {
      SetErrCell(detail);
      return r;
    }
  }

  char idxName[sizeof g->nameBuf];
  if (uint16_t r = XlatName(f, indexName, idxName, sizeof idxName, 1)) return r;
  FmanagerInfo rec;
  if (FhScanForFmanagerInfoEx(idxName, &rec, (options & kAoNoRedirect) ? nullptr : f,
                              kDmKindPrep, options) ||
      (!(options & kAoNoRedirect) && FhCheckForMfdFile(f, idxName, &rec))) {
    SetOpenBits(f, d, options, false);
    NameInDescriptor(d, idxName);
    f->conn = nullptr;
    f->descriptor = 0;
    char data[sizeof g->nameBuf];
    uint16_t r = XlatName(f, dataName, data, sizeof data, 1);
    if (r == 0) r = FhManPrepA(f, &rec, data, options);
    if (r) {
      AamFree(d);
      TxtFree(f);
    }
    return r;
  }
  if (FhSqlIoCheckFileName(idxName)) {
    char data[sizeof g->nameBuf];
    if (uint16_t r = XlatName(f, dataName, data, sizeof data, 1)) return r;
    NameInDescriptor(d, idxName);
    uint16_t r = FhSqlPrepA(f, idxName, data, options);
    if (r) AamFree(d);
    return r;
  }

  InitEor(f);
  f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  char data[sizeof g->nameBuf];
  if (uint16_t r = XlatName(f, dataName, data, sizeof data, 1)) {
    SetLastErrName(dataName);
    return r;
  }
  const bool exclusive = (f->mode & kModeExclusive) != 0;
  // The data file is opened (created when missing) without truncation: it is
  // emptied only once this process holds it alone or under the whole-file
  // lock, and only once the index name is known not to be the data file.
  FhInitFcb(f);
  const uint8_t keepA = f->flagsA, keepB = f->flagsB, keepE = f->flagsE;
  uint16_t r = FhOpenFile(f, data, options, O_CREAT);
  if (r != 0) {
    SetLastErrName(NotFoundName(data));
    if (u) u->lastErrFcb = f;
    return r;
  }
  f->flagsA = static_cast<uint8_t>(f->flagsA | (keepA & (kFaFileCompressed | kFaAppend)));
  f->flagsB = static_cast<uint8_t>((f->flagsB & ~kFbFixed) | (keepB & kFbFixed));
  f->flagsE = static_cast<uint8_t>(f->flagsE | (keepE & kFeNoPath));
  Cleanup fail{f, d};
  fail.data = true;
  if (!exclusive) {
    if (LockFH(f, kLockWait, 0, 0) != 0) return fail(kErrAamPrepLock);
    fail.locked = true;
  }
  if (options & kAoKeepData) {
    uint8_t chunk[100];
    int32_t a = AutoDetectEor(f, chunk, sizeof chunk, options);
    if (a == -2) return fail(kErrEorMismatch, kDetEor);
    if (a == -1) return fail(OsFail());
    InitEor(f);
    f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  }
  if ((options & kAoPrep87) || (g->options & kOptPrep87)) {
    d->headerSectors = kHeader87Sectors;
    d->aamFlags |= kAfOld87;
    f->flagsG |= kFgOld87;
    if ((options & kAo87B) || (g->options & kOptPrep87B)) {
      d->aamFlags |= kAf87B;
      f->flagsG |= kFg87B;
    }
  }
  const bool old87 = (d->aamFlags & kAfOld87) != 0;
  const uint32_t room = old87 ? kDataName87Max : kDataNameMax;
  if (f->flagsE & kFeNoPath) {
    char comp[kDataNameMax + 1];
    if (FhStrCopyFileName(comp, data, room + 1, 0) < 0)
      return fail(kErrAamNameLong, kDetNameNoComponent);
    memset(d->header.dataName, 0, sizeof d->header.dataName);
    strcpy(d->header.dataName, comp);
  } else {
    if (strlen(data) > room) return fail(kErrAamNameLong, kDetNameTooLong);
    memset(d->header.dataName, 0, sizeof d->header.dataName);
    strcpy(d->header.dataName, data);
  }
  d->recordBuf = f->recordData;
  if (uint16_t xr = XlatName(f, indexName, idxName, sizeof idxName, 1)) return fail(xr);
  SetOpenBits(f, d, options, true);
  f->mode = ModeBits(options, true);

  if (OpenIndex(d, idxName, O_RDWR | O_CREAT) < 0) {
    SetErrCell(errno);
    SetLastErrName(NotFoundName(idxName));
    return fail(FhIOErr());
  }
  fail.index = true;
  if (UnixCheckFileByInode(f->descriptor, d->descriptor) == 0)
    return fail(kErrBadName, kDetSameFilePrep);

  // Now both files are ours to empty.
  if (!(options & kAoKeepData)) {
    if (uint16_t sr = ShortenFile(f, 0)) return fail(sr);
    f->endOfFile = 0;
  }
  {
    FCB idx;
    memset(&idx, 0, sizeof idx);
    idx.descriptor = d->descriptor;
    if (uint16_t sr = ShortenFile(&idx, 0)) return fail(sr);
  }

  uint8_t& fl = d->header.flags;
  fl = static_cast<uint8_t>((fl & ~0xC0) | (f->eorType << kHfEorShift));
  if (f->flagsA & kFaFileCompressed) {
    fl |= kHfVariable | kHfCompress | kHfAppend;
    f->flagsB &= static_cast<uint8_t>(~kFbFixed);
    f->flagsA |= kFaAppend;
    d->aamFlags |= kAfAppendish;
  } else if (!(f->flagsB & kFbFixed)) {
    fl |= kHfVariable | kHfAppend;
    f->flagsA |= kFaAppend;
    d->aamFlags |= kAfAppendish;
  } else if (f->flagsA & kFaAppend) {
    fl |= kHfAppend;
    d->aamFlags |= kAfAppendish;
  }
  if (d->aamFlags & kAfUpper) {
    fl |= kHfUpper;
    f->flagsE |= kFeUpperKeys;
  }
  if (options & kAoOsType2) d->header.osType |= 2;

  uint8_t img[kHeaderSize];
  uint32_t len = old87 ? kHeader87Size : kHeaderSize;
  if (old87)
    EncodeAamHeader87(d->header, img);
  else
    EncodeAamHeader(d->header, img);
  if (TransLseek(d->descriptor, 0, 0) < 0) return fail(OsFail());
  int32_t w = TransWrite(d->descriptor, img, len);
  if (w < 0) return fail(OsFail());
  if (w != static_cast<int32_t>(len)) return fail(kErrOther);
  static const uint8_t kZero[1024] = {};
  for (uint32_t i = 0; i < kBlockBytes / sizeof kZero; ++i)
    if (TransWrite(d->descriptor, kZero, sizeof kZero) != static_cast<int32_t>(sizeof kZero))
      return fail(kErrAamIo);

  // The record buffer matches the format now decided.
  if (uint16_t ar = AllocRecordBuffer(f)) return fail(ar);
  d->recordBuf = f->recordData;
  d->dataPos = ~0ull;
  HoldDataAlone(f);
  if (!exclusive) {
    fail.locked = false;
    if (UnlockFH(f, 0, 0) != 0) return fail(OsFail());
  }
  if (ShareOutsideFilepi(f)) {
    uint16_t sr = ShareCls(f, 1);
    if (sr) return fail(sr);
  }
  return 0;
}

uint16_t FhCloseA(FCB* f, uint32_t mode) {
  if (f == nullptr) return kErrNotOpen;
  // An XML file is refused and left open: it is closed by the XML-file
  // close, and its descriptor word is no descriptor to close here.
  if (FcbIsXml(f)) {
    if (pGlobalU) pGlobalU->lastErrFcb = f;
    return kErrNotOpen;
  }
  if (uint16_t t = TransLeaveForClose(f)) return t;
  AamDescriptor* d = AamDesc(f);
  UserData* u = pGlobalU;
  if (f->conn != nullptr) {
    if (u && u->closeByLogoff)
      FhManDropConnection(f);
    else
      FhManCloseA(f, mode);
    // A keep-open close leaves the FCB with its connection, to be reopened.
    if (f->conn == nullptr) {
      AamFree(d);
      TxtFree(f);
    }
    return 0;
  }
  if (f->mode & kModeSql) {
    // The host closes its table; the names and the key text are ours.
    uint16_t r = FhSqlCloseA(f, mode);
    AamFree(d);
    return r;
  }
  if (d == nullptr) return FhCloseD(f, mode);
  if (d->name) SetLastErrName(d->name);
  if (f->descriptor == 0) {
    AamFree(d);
    return 0;
  }
  uint16_t r = 0;
  if (mode == 2 && (f->mode & kModeExclusive)) {
    if (UnlockFH(f, 0, 0) != 0) {
      if (u) u->lastErrFcb = f;
      return OsFail();
    }
    AamCacheClose(d, false);
    if (f->name) unlink(f->name);
    CloseDescriptor(f->descriptor);
    f->descriptor = 0;
    if (d->name) unlink(d->name);
  } else {
    // The index blocks kept in memory go to the file before it closes.
    uint16_t wrote = AamCacheClose(d, true);
    if (d->descriptor > 1) CloseDescriptor(d->descriptor);
    d->descriptor = 0;
    r = FhCloseD(f, 0);
    if (r == 0) r = wrote;
    f->flagsA &= static_cast<uint8_t>(~kFaFilepi);
    if (u && u->keepOpenMode != 0 && f->descriptor != 0) {
      // Kept for a reopen: the FCB and the descriptor's names stay.
      f->mode |= kModeReopenable;
      return r;
    }
  }
  AamFree(d);
  TxtFree(f);
  if (r == 0 && u && u->lastErrFcb == f) u->lastErrFcb = nullptr;
  return r;
}

}  // extern "C"
