// Prepare, open and close of ISI files: the index file and its data file
// opened together, the descriptor filled from the control area, and at close
// the control area flushed and both files closed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/dmname.h"
#include "core/fcb.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/os.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"
#include "core/trans_cache.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_file.h"
#include "index/isi/isi_sector.h"
#include "remote/man_file.h"

extern "C" {
uint8_t gDefaultIsiCompactMode = 1;
}

using namespace zad;

namespace {

IsiDescriptor* Desc(FCB* f) { return static_cast<IsiDescriptor*>(f->context); }

// Open-mode bits of the FCB and the descriptor from the options.
void SetModes(FCB* f, IsiDescriptor* d, uint32_t options) {
  uint8_t m;
  switch (options & kIsiOptModeMask) {
    case 0x10: m = kModeExclusive; break;
    case 0x20: m = kModeShare | kModeShareNF; break;
    case 0x40: m = kModeRead; break;
    default:
      m = kModeShare;
      if (!(pGlobalFhData && pGlobalFhData->optNoShareNFDefault)) m |= kModeShareNF;
      break;
  }
  f->mode = static_cast<uint8_t>((f->mode & ~(kModeExclusive | kModeShare | kModeRead | kModeShareNF)) | m);
  d->mode = static_cast<uint8_t>((d->mode & kIdModeOption20) | m);
}

// The flags that open and prepare share (their first step).
void BeginStatement(FCB* f, IsiDescriptor* d, uint32_t options) {
  f->flagsD &= static_cast<uint8_t>(~kFdListVerified);
  if (options & kIsiOptNoTrans) f->flagsG |= kFgNoTrans;
  else f->flagsG &= static_cast<uint8_t>(~kFgNoTrans);
  f->eofRefresh = (options & kIsiOptEofOnce) ? 1 : 0;
  if (options & kIsiOptBit20) d->mode |= kIdModeOption20;
  SetModes(f, d, options);
  FcbSetKind(f, kKindIsi);
  IsiInstallTransOps();
  f->flagsC |= kFcNoStatement;
  IsiBindBuffers(d);
}

// The index file's resolved name and directory pass from the FCB, where the
// path search left them, to the descriptor.
void TakeNames(FCB* f, IsiDescriptor* d) {
  d->name = f->name;
  d->openDir = f->openDir;
  d->nameLen = f->nameLen;
  d->dirLen = f->dirLen;
  f->name = nullptr;
  f->openDir = nullptr;
  f->nameLen = f->dirLen = 0;
}

void CompactionFlag(IsiDescriptor* d, uint32_t options) {
  bool on = (options & kIsiOptCompactOn) != 0, off = (options & kIsiOptCompactOff) != 0;
  if (on == off) on = gDefaultIsiCompactMode == 1;
  if (on) d->flags3 &= static_cast<uint8_t>(~kId3NoCompact);
  else d->flags3 |= kId3NoCompact;
}

// The FCB's record buffer for the data file of an index.
uint16_t DataBuffer(FCB* f, IsiDescriptor* d) {
  f->blockLen = d->cbTxtOpSize;
  f->recordLen = static_cast<uint16_t>(d->cbTxtOpSize - f->eorLen);
  int64_t end = TransFileEnd(f->descriptor);
  f->endOfFile = end > 0 ? static_cast<uint64_t>(end) : 0;
  if (f->bufferAlloc == nullptr) {
    uint32_t cap = d->cbTxtOpSize + 4u;
    f->bufferAlloc = static_cast<uint8_t*>(OsMalloc(cap));
    if (f->bufferAlloc == nullptr) return kErrNoMemory;
    f->bufferCap = cap;
    f->recordData = f->bufferAlloc + 2;
  }
  memset(f->bufferAlloc, 0, f->bufferCap);
  f->targetPos = f->blockBase = f->recordStart = f->curPos = 0;
  f->bufferOffset = f->column = f->validLen = 0;
  f->firstDirty = 0xFFFF;
  f->lastRecPos = ~0ull;
  return 0;
}

// A failed open or prepare after the descriptor was filled: the index name
// becomes the last-error name and everything is released.
uint16_t Fail(FCB* f, IsiDescriptor* d, uint16_t code, bool data) {
  FhMoveNameToUFcbName(kNoFcb, d->name);
  if (pGlobalU) pGlobalU->lastErrFcb = f;
  if (data) TxtFree(f);
  ::IsiFree(d);
  return code;
}

// The data file of an Exclusive index, which no other process writes, has
// its records cached by the transaction layer; a file list's members share
// the data file with other FCBs and go without.
void HoldDataAlone(FCB* f) {
  if ((f->mode & kModeExclusive) && !(f->flagsD & (kFdPrimary | kFdMember)) &&
      SoleDescriptor(f->descriptor))
    TransCacheStart(f->descriptor);
}

// Opens the data file named in the header: first in the index file's own
// directory when the stored name has none and the index name has one.
int32_t OpenDataFile(FCB* f, const char* indexName, const char* stored) {
  char name[kNameMax];
  const char* slash = strrchr(indexName, '/');
  const char* colon = strrchr(indexName, ':');
  const char* cut = slash ? slash : colon;
  if (strchr(stored, '/') == nullptr && cut != nullptr) {
    size_t dirLen = static_cast<size_t>(cut - indexName) + 1;
    if (dirLen + strlen(stored) < sizeof name) {
      memcpy(name, indexName, dirLen);
      strcpy(name + dirLen, stored);
      if (OPENF(f, name, 0) == 0) return 0;
    }
  }
  snprintf(name, sizeof name, "%s", stored);
  return OPENF(f, name, 0);
}

}  // namespace

extern "C" {

void IsiFree(IsiDescriptor* d) {
  if (d == nullptr) return;
  int saved = errno;
  // Whatever way the descriptor goes, the sectors it held back go first.
  if (d->handle >= 2) IsiFlushCache(d);
  if (d->handle >= 2) CloseDescriptor(d->handle);
  IsiShutdownCache(d);
  OsFree(d->name);
  OsFree(d->openDir);
  memset(static_cast<void*>(d), 0, sizeof *d);
  errno = saved;
}

uint16_t FhOpenI(FCB* f, char* indexName, uint32_t options) {
  IsiDescriptor* d = Desc(f);
  if (d == nullptr || indexName == nullptr) return kErrNotOpen;
  BeginStatement(f, d, options);
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;

  FmanagerInfo rec;
  if (FhScanForFmanagerInfoEx(indexName, &rec, f, kDmKindOpen, options)) {
    TakeNames(f, d);
    f->conn = nullptr;
    f->descriptor = 0;
    uint16_t r = FhManOpenI(f, &rec, options);
    if (r) ::IsiFree(d);
    return r;
  }
  gNoPrepOrOpenSqlIo = (options & kIsiOptSqlFlag) ? 1 : 0;
  char* name = FhSqlIoAddUseOpen(indexName);
  if (FhSqlIoCheckFileName(name) != nullptr) {
    TakeNames(f, d);
    uint16_t r = FhSqlOpenI(f, name, options);
    if (r) ::IsiFree(d);
    return r;
  }

  const int osFlags = (f->mode & kModeRead) ? O_RDONLY : O_RDWR;
  int fd = FhPathOpen(f, name, osFlags, kStoreAlloc);
  if (fd < 0) {
    SetErrCell(errno);
    FhMoveNameToUFcbName(kNoFcb, g->notFoundName[0] ? g->notFoundName : name);
    u->lastErrFcb = f;
    OsFree(f->name);
    OsFree(f->openDir);
    f->name = f->openDir = nullptr;
    ::IsiFree(d);
    return kErrIsiOpen;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  d->handle = fd;
  TakeNames(f, d);
  d->sectorSize = kIsiSector;

  uint32_t count = 0;
  int32_t r = ReadControlSectorsForOpen(f, d, kIsiControlSize, &count);
  if (r != 0) {
    uint8_t head[8];
    memcpy(head, d->control, sizeof head);
    // A redirect file: the index it names on its data manager is opened.
    if (count && FhCheckForMfdSize(count, 0, head) && FmiDecode(d->control, count, &rec)) {
      CloseDescriptor(d->handle);
      d->handle = 0;
      f->descriptor = 0;
      uint16_t rr = FhManOpenI(f, &rec, options);
      if (rr) ::IsiFree(d);
      return rr;
    }
    // A 1536-byte index whose 87 tag bytes are each other's complement.
    if (!(count == kIsi87ControlSize &&
          (d->control[hdr87::kTag] ^ d->control[hdr87::kTag + 1]) == 0xFF))
      return Fail(f, d, r < 0 ? EngineErr(r) : static_cast<uint16_t>(r), false);
  }
  IsiHeader h{d->header};
  // Nothing below trusts a header whose key or segments do not fit.
  r = IsiSettleHeader(d);
  if (r != 0) return Fail(f, d, r < 0 ? kErrIsiRead : static_cast<uint16_t>(r), false);
  f->eorType = static_cast<uint8_t>(h.Flag1() >> kIsiF1EorShift);
  f->flagsF &= static_cast<uint8_t>(~kFfEorPending);
  d->qSpinCntr = h.SpinCntr();
  d->nextSeqDRN = h.NextSeqDRN();
  d->flags2 |= kId2BeforeFirst;

  if (OpenDataFile(f, d->name, h.DataName()) != 0) {
    SetErrCell(errno);
    uint16_t e = FhIOErr();
    FhMoveNameToUFcbName(kNoFcb, g->notFoundName[0] ? g->notFoundName : h.DataName());
    u->lastErrFcb = f;
    TxtFree(f);
    ::IsiFree(d);
    return e;
  }
  if (uint16_t e = TextLock(f)) {
    ::IsiFree(d);
    return e;
  }
  int32_t er = SetEorType(f, options);
  if (er != 0) {
    uint16_t e;
    if (er == -2) {
      SetErrCell(30);
      e = kErrEorMismatch;
    } else {
      e = FhIOErr();
    }
    return Fail(f, d, e, true);
  }
  d->cbTxtOpSize = static_cast<uint16_t>(h.TxtRecLen() + f->eorLen);
  if (h.Flag1() & kIsiF1Fold) d->flags1 |= kId1Fold;
  if (h.Flag1() & kIsiF1Variable) f->flagsB &= static_cast<uint8_t>(~kFbFixed);
  else f->flagsB |= kFbFixed;
  if ((h.Flag1() & kIsiF1NoDup) || (f->flagsE & kFeNoDup) || u->noDupDefault)
    d->flags1 |= kId1NoDupKey;
  if (h.Flag1() & kIsiF1Compressed) f->flagsA |= kFaFileCompressed;
  IsiSetTags(d, (h.Flag2() & kIsiF2SectorMode) != 0);
  d->qCurrentSector = d->rootTag;
  SetCurrent(d, 1);
  if (h.Flag1() & (kIsiF1Variable | kIsiF1Compressed | kIsiF1Append)) {
    d->flags2 |= kId2Append;
    f->flagsA |= kFaAppend;
  }
  if (uint16_t e = DataBuffer(f, d)) return Fail(f, d, e, true);
  const bool listed = (f->flagsD & (kFdPrimary | kFdMember)) != 0;
  if (listed && h.SegCount() == 0 && FhFetchKeySpecsFromCmdLineI(f) != 0) {
    SetErrCell(37);
    return Fail(f, d, kErrFileList, true);
  }
  if ((f->flagsD & kFdPrimary) && h.CritPos(0) != 0) {
    SetErrCell(41);
    return Fail(f, d, kErrFileList, true);
  }
  FhInitFcb(f);
  IsiStartupCache(d);
  d->endPos = 0;
  if (UnixCheckFileByInode(f->descriptor, d->handle) == 0) {
    SetErrCell(96);
    return Fail(f, d, kErrBadName, true);
  }
  if (options & kIsiOptBlockAlloc) d->flags2 |= kId2BlockAlloc;
  if (Isi87(d) && ((options & kIsiOpt87B) || (g->options & kOptPrep87B))) {
    d->flags3 |= kId3Old87B;
    f->flagsG |= kFg87B;
  }
  CompactionFlag(d, options);
  HoldDataAlone(f);
  uint16_t result = 0;
  if (ShareOutsideFilepi(f)) result = ShareCls(f, 1);
  u->lastErrFcb = result ? f : nullptr;
  return result;
}

uint16_t FhPrepI(FCB* f, char* dataName, char* indexName, uint32_t options, uint16_t keyLength) {
  return FhPrepIEx(f, dataName, indexName, nullptr, options, keyLength);
}

uint16_t FhPrepIEx(FCB* f, char* dataName, char* indexName, const char* keySpecs,
                   uint32_t options, uint16_t keyLength) {
  IsiDescriptor* d = Desc(f);
  if (d == nullptr || dataName == nullptr || indexName == nullptr) return kErrNotOpen;
  GlobalFhData* g = pGlobalFhData;
  UserData* u = pGlobalU;
  // The key segments and criteria were built into the header beforehand.
  uint8_t tables[hdr::kDataName - hdr::kCriteria];
  memcpy(tables, d->control + hdr::kCriteria, sizeof tables);
  BeginStatement(f, d, options);
  gNoPrepOrOpenSqlIo = (options & kIsiOptSqlFlag) ? 1 : 0;
  if (keyLength == 0 || keyLength > kIsiMaxKey) return kErrIsiNoKey;

  // The names as the system knows them.
  char index[kNameMax], data[kNameMax];
  auto xlat = [&](char* in, char* out) -> uint16_t {
    if (g->nameXlat != nullptr) {
      if (uint32_t r = g->nameXlat(f, in, 0, 0, 1, 1)) return static_cast<uint16_t>(r);
      size_t n = strnlen(g->nameBuf, kNameMax - 1);
      memcpy(out, g->nameBuf, n);
      out[n] = 0;
    } else {
      if (strlen(in) >= kNameMax) return kErrBadName;
      snprintf(out, kNameMax, "%s", in);
    }
    return 0;
  };
  if (uint16_t r = xlat(indexName, index)) return r;
  FmanagerInfo rec;
  uint32_t remote = FhScanForFmanagerInfoEx(index, &rec, (options & kIsiOptNoRedirect) ? nullptr : f,
                                            kDmKindPrep, options);
  if (!remote && !(options & kIsiOptNoRedirect)) remote = FhCheckForMfdFile(f, index, &rec);
  if (remote) {
    TakeNames(f, d);
    f->conn = nullptr;
    f->descriptor = 0;
    uint16_t r = xlat(dataName, data);
    if (r == 0) r = FhManPrepIEx(f, &rec, data, keySpecs, options, keyLength);
    if (r) {
      ::IsiFree(d);
      TxtFree(f);
    }
    return r;
  }
  if (FhSqlIoCheckFileName(index) != nullptr) {
    TakeNames(f, d);
    snprintf(reinterpret_cast<char*>(d->work), kIsiSector, "%s", index);
    if (uint16_t r = xlat(dataName, data)) return r;
    uint16_t r = FhSqlPrepIEx(f, reinterpret_cast<char*>(d->work), data, keySpecs, options, keyLength);
    if (r) ::IsiFree(d);
    return r;
  }

  InitEor(f);
  f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  if (uint16_t r = xlat(dataName, data)) return r;
  const bool keepData = (options & kIsiOptKeepData) != 0;
  FhInitFcb(f);
  if (uint16_t r = FhOpenFile(f, data, options, O_CREAT)) {
    FhMoveNameToUFcbName(kNoFcb, g->notFoundName[0] ? g->notFoundName : data);
    u->lastErrFcb = f;
    return r;
  }
  FhInitFcb(f);
  const bool exclusive = (f->mode & kModeExclusive) != 0;
  auto unlock = [&] {
    if (!exclusive) UnlockFH(f, 0, 0);
  };
  if (!exclusive && LockFH(f, kLockWait, 0, 0) != 0) {
    TxtFree(f);
    return kErrIsiPrepLock;
  }
  if (keepData) {
    int32_t er = AutoDetectEor(f, reinterpret_cast<uint8_t*>(g->nameBuf), 100, options);
    if (er != 0) {
      unlock();
      TxtFree(f);
      if (er == -2) {
        SetErrCell(30);
        return kErrEorMismatch;
      }
      return FhIOErr();
    }
    InitEor(f);
    f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
  }
  if (uint16_t r = xlat(indexName, index)) {
    unlock();
    TxtFree(f);
    return r;
  }
  SetModes(f, d, options);
  if ((options & kIsiOpt87) || (g->options & kOptPrep87)) {
    d->flags3 |= kId3Old87;
    f->flagsG |= kFgOld87;
    if ((options & kIsiOpt87B) || (g->options & kOptPrep87B)) {
      d->flags3 |= kId3Old87B;
      f->flagsG |= kFg87B;
    }
  }
  uint8_t flag1 = 0;
  if (f->flagsA & kFaFileCompressed) {
    flag1 = kIsiF1FormCompressed;
    f->flagsB &= static_cast<uint8_t>(~kFbFixed);
    f->flagsA |= kFaAppend;
  } else if (!(f->flagsB & kFbFixed)) {
    flag1 = kIsiF1FormVariable;
    f->flagsA |= kFaAppend;
  } else if (f->flagsA & kFaAppend) {
    flag1 = kIsiF1FormAtEnd;
  }
  if (flag1) d->flags2 |= kId2Append;
  if (f->flagsE & kFeUpperKeys) {
    flag1 |= kIsiF1Fold;
    d->flags1 |= kId1Fold;
  }
  if (u->noDupDefault || (f->flagsE & kFeNoDup)) {
    flag1 |= kIsiF1NoDup;
    d->flags1 |= kId1NoDupKey;
  }

  // The index file: the data file's names step aside for the path search.
  char* dataFull = f->name;
  char* dataDir = f->openDir;
  uint16_t dataNameLen = f->nameLen, dataDirLen = f->dirLen;
  f->name = f->openDir = nullptr;
  int fd = FhPathOpen(f, index, O_RDWR | O_CREAT | O_TRUNC, kStoreAlloc);
  int fdErr = errno;
  TakeNames(f, d);
  f->name = dataFull;
  f->openDir = dataDir;
  f->nameLen = dataNameLen;
  f->dirLen = dataDirLen;
  if (fd < 0) {
    unlock();
    SetErrCell(fdErr);
    FhMoveNameToUFcbName(kNoFcb, index);
    u->lastErrFcb = f;
    TxtFree(f);
    ::IsiFree(d);
    return kErrAccess;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  d->handle = fd;
  auto failAll = [&](uint16_t code) {
    unlock();
    return Fail(f, d, code, true);
  };
  if (!keepData) {
    if (ftruncate(f->descriptor, 0) != 0) {
      SetErrCell(errno);
      return failAll(FhIOErr());
    }
    f->endOfFile = 0;
  }
  if (UnixCheckFileByInode(f->descriptor, d->handle) == 0) {
    SetErrCell(98);
    return failAll(kErrBadName);
  }
  // The new control area, with the tables built beforehand put back.
  const bool byteMode = !(f->flagsB & kFbFixed) || Isi87(d);
  IsiInitControl(d->control,
                 IsiNewIndex{static_cast<uint8_t>(flag1 | (f->eorType << kIsiF1EorShift)),
                             static_cast<uint8_t>(byteMode ? 0 : kIsiF2SectorMode),
                             f->recordLen, keyLength, Isi87(d)});
  memcpy(d->control + hdr::kCriteria, tables, sizeof tables);
  IsiHeader h{d->header};
  if ((f->flagsD & kFdPrimary) && h.CritPos(0) != 0) {
    SetErrCell(41);
    return failAll(kErrFileList);
  }
  const uint32_t room = Isi87(d) ? hdr87::kDataNameMax : hdr::kDataNameMax;
  if (f->flagsE & kFeNoPath) {
    if (FhStrCopyFileName(h.DataName(), data, room + 1, 0) < 0) {
      SetErrCell(20);
      return failAll(kErrIsiNameLong);
    }
  } else {
    if (strlen(data) > room) {
      SetErrCell(21);
      return failAll(kErrIsiNameLong);
    }
    memcpy(h.DataName(), data, strlen(data) + 1);  // fits: checked above
  }
  IsiSetTags(d, !byteMode);
  h.SetRootSector(d->rootTag);
  if (options & kIsiOptOs2) h.SetFlag2(static_cast<uint8_t>(h.Flag2() | kIsiF2Os2));
  if (keySpecs != nullptr && keySpecs[0] != 0) {
    const char* shownIndex = index;
    char last[kNameMax];
    if ((f->flagsE & kFeNoPath) && FhStrCopyFileName(last, index, sizeof last, 0) >= 0)
      shownIndex = last;
    char cmd[2048];
    snprintf(cmd, sizeof cmd, "%s,%s,L%u %s%s%s", h.DataName(), shownIndex, h.TxtRecLen(),
             keySpecs[0] == '-' ? "" : "-", keySpecs, (options & kIsiOptOs2) ? ",O=2" : "");
    // A command text too long for the header is not kept: the key segments
    // already stand in the header.
    size_t cmdLen = strlen(cmd);
    if (cmdLen <= hdr::kCommandMax) memcpy(h.Command(), cmd, cmdLen + 1);
  }
  d->cbTxtOpSize = static_cast<uint16_t>(f->recordLen + f->eorLen);
  d->flags1 |= kId1DirtyMask;
  IsiSetKeyGeometry(d, keyLength);
  memcpy(d->work, d->root, kIsiSector);
  d->qCurrentSector = d->rootTag;
  SetCurrent(d, 1);
  int32_t w = WriteHeaderSector(d);
  if (w != 0) return failAll(w < 0 ? EngineErr(w) : static_cast<uint16_t>(w));
  d->flags2 |= kId2BeforeFirst | kId2PastEnd;
  d->endPos = Isi87(d) ? kIsi87ControlSize : kIsiControlSize;
  if (options & kIsiOptBlockAlloc) d->flags2 |= kId2BlockAlloc;
  if (uint16_t e = DataBuffer(f, d)) return failAll(e);
  unlock();
  CompactionFlag(d, options);
  IsiStartupCache(d);
  HoldDataAlone(f);
  uint16_t result = 0;
  if (ShareOutsideFilepi(f)) result = ShareCls(f, 1);
  u->lastErrFcb = result ? f : nullptr;
  return result;
}

uint16_t FhCloseI(FCB* f, uint32_t mode) {
  if (f == nullptr) return kErrNotOpen;
  // An XML file is refused and left open: it is closed by the XML-file
  // close, and its descriptor word is no descriptor to close here.
  if (FcbIsXml(f)) {
    if (pGlobalU) pGlobalU->lastErrFcb = f;
    return kErrNotOpen;
  }
  if (uint16_t t = TransLeaveForClose(f)) return t;
  IsiDescriptor* d = Desc(f);
  UserData* u = pGlobalU;
  const bool keep = u && u->keepOpenMode != 0;
  if (f->conn != nullptr) {
    if (u && u->closeByLogoff)
      FhManDropConnection(f);
    else
      FhManCloseI(f, mode);
    // A keep-open close leaves the FCB with its connection, to be reopened.
    if (f->conn == nullptr) {
      ::IsiFree(d);
      TxtFree(f);
    }
    return 0;
  }
  if (f->mode & kModeSql) return FhSqlCloseI(f, mode);
  uint16_t result = 0;
  if (f->descriptor != 0 && !(f->mode & kModeReopenable)) {
    if (mode == kCloseDelete && (f->mode & kModeExclusive)) {
      if (UnlockFH(f, 0, 0) != 0) {
        SetErrCell(errno);
        result = FhIOErr();
      } else {
        // A file that stays is a failed close, not a done one; the other
        // file is still deleted and both are closed.
        if (f->name && unlink(f->name) != 0) {
          SetErrCell(errno);
          result = FhIOErr();
        }
        if (CloseDescriptor(f->descriptor) != 0 && result == 0) {
          SetErrCell(errno);
          result = FhIOErr();
        }
        f->descriptor = 0;
        if (d && d->name && unlink(d->name) != 0 && result == 0) {
          SetErrCell(errno);
          result = FhIOErr();
        }
        if (d && d->handle >= 2 && CloseDescriptor(d->handle) != 0 && result == 0) {
          SetErrCell(errno);
          result = FhIOErr();
        }
        if (d) d->handle = 0;
      }
    } else {
      // The final flush of the control area decides the close as much as
      // the data file's close: a failure of either is reported.
      int32_t fr = 0;
      if (d && ((d->flags1 & kId1DirtyMask) || (d->cache && d->cache->dirty))) fr = IsamFlush(d);
      if (d && d->handle >= 2 && !keep) {
        if (CloseDescriptor(d->handle) != 0 && fr == 0) fr = kIsiErrWrite;
        d->handle = 0;
      }
      if (f->heldLocks != nullptr) UnLockFileRecords(f);
      result = FhCloseD(f, 0);
      f->flagsA &= static_cast<uint8_t>(~kFaFilepi);
      if (fr != 0) result = fr < 0 ? EngineErr(fr) : static_cast<uint16_t>(fr);
    }
  } else if (d && d->handle >= 2 && (d->flags1 & kId1DirtyMask)) {
    int32_t fr = IsamFlush(d);
    if (fr != 0) result = fr < 0 ? EngineErr(fr) : static_cast<uint16_t>(fr);
  }
  if (!keep) {
    if (result && d) {
      FhMoveNameToUFcbName(kNoFcb, d->name);
      if (u) u->lastErrFcb = f;
    }
    ::IsiFree(d);
    TxtFree(f);
  }
  return result;
}

}  // extern "C"
