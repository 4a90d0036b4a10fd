// AAM writes, inserts, updates and deletes: the data record through the text
// engine, and the record's bits in the record map and the hash bit maps as
// single-byte changes through the transaction layer.
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/prologue.h"
#include "core/text.h"
#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "remote/man_file.h"

namespace zad::aam {
namespace {

// Prologue of the changing statements; Route::Local, or the code in *err.
Route WritePrologue(FCB* f, uint16_t* err) {
  Route route = AamPrologue(f, Stmt::Write, err);
  if (route == Route::Error) return route;
  if (f->flagsD & (kFdPrimary | kFdMember)) {
    SetErrCell(kDetListMember);
    *err = kErrFileList;
    return Route::Error;
  }
  if (AamDesc(f) == nullptr) {
    *err = kErrNotOpen;
    return Route::Error;
  }
  return route;
}

// The locks of a changing statement on a Share file outside FILEPI: the index
// lock in record-locking mode (marked by lock-this-read), else the
// per-statement share lock.
uint16_t WriteLocks(FCB* f, bool indexLock) {
  AamCacheStatementStart(AamDesc(f));
  if (ShareOutsideFilepi(f)) {
    if (RecLockMode(f) || indexLock) {
      if (LockAam(f, 1) != 0) return TextIoFail();
      f->flagsG |= kFgLockThis;
      return 0;
    }
    return ShareOpen(f, 3);
  }
  if (indexLock) {
    if (LockAam(f, 1) != 0) return TextIoFail();
    f->flagsG |= kFgLockThis;
  }
  return 0;
}

uint16_t AamReleaseLocks(FCB* f) {
  if (f->flagsG & kFgLockThis) {
    if (f->flagsH & kFhSingle) UnLockFileRecords(f);
    UnLockAam(f);
    f->flagsG &= static_cast<uint8_t>(~kFgLockThis);
  }
  if (ShareOutsideFilepi(f)) return ShareCls(f, 1);
  return 0;
}

uint16_t Finish(FCB* f, uint16_t code) {
  // The blocks the statement changed are on disk before its lock goes.
  uint16_t wrote = AamCacheStatementEnd(AamDesc(f));
  if (code == 0) code = wrote;
  uint16_t rel = AamReleaseLocks(f);
  return StmtDone(code ? code : rel);
}

void HeaderLengths(FCB* f, const AamDescriptor* d) {
  f->recordLen = d->header.recordLen;
  f->blockLen = static_cast<uint16_t>(f->recordLen + f->eorLen);
}

// The current record of the descriptor from the FCB's target position (I40
// without a current record).
uint16_t ChkCur(FCB* f, AamDescriptor* d) {
  if (!(f->flagsC & kFcCurrent)) return kErrAamNoKey;
  if (d->dataPos == f->blockBase && d->dataPos == f->targetPos) return 0;
  if (uint16_t e = CHKPEND(f)) return e;
  f->blockBase = f->targetPos;
  d->dataPos = f->targetPos;
  SetCurrentRecord(d, f->targetPos / f->blockLen);
  d->slotScan = nullptr;
  f->recordData = d->recordBuf;
  return ReadUSector(f);
}

// Bytes of the record at rec before its first end-of-record byte.
size_t RecordBytes(const FCB* f, const uint8_t* rec, size_t avail) {
  for (size_t i = 0; i < avail; ++i) {
    if (rec[i] != f->eorBytes[0]) continue;
    if (f->eorLen < 2 || (i + 1 < avail && rec[i + 1] == f->eorBytes[1])) return i;
  }
  return avail;
}

// The hashes that the other records starting in the current record's slot
// produce, in bit kSigOther of the signature (variable-length files: a slot's
// bits stand for every record that starts in it).
constexpr uint8_t kSigOther = 0x04;
uint16_t OtherRecordsOfSlot(FCB* f, AamDescriptor* d, uint64_t self) {
  for (int i = 0; i < 256; ++i) d->signature[i] &= static_cast<uint8_t>(~kSigOther);
  const uint32_t bl = f->blockLen;
  const uint64_t slotPos = self / bl * bl;
  uint32_t size = 2 * bl + 2;
  uint8_t* buf = static_cast<uint8_t*>(OsMalloc(size));
  if (buf == nullptr) return kErrNoMemory;
  uint8_t* data = buf + 2;  // room for a two-byte mark before the slot
  uint32_t valid = 0;
  uint16_t r = ReadSlotWindow(f, slotPos, data, &valid);
  if (r == 0) {
    const HashCtx ctx = HashCtxOf(f);
    const uint8_t L = LastEor(f);
    uint8_t* const end = data + bl;
    uint8_t* const winEnd = data + 2 * bl;
    const uint8_t* p = data - 1;
    uint8_t one[256];
    while ((p = NextSlotRecord(p, end, winEnd, L)) != nullptr) {
      if (slotPos + static_cast<uint64_t>(p - data) != self) {
        memset(one, 0, sizeof one);
        HashRecordKeys(d->header, ctx, true, p, static_cast<size_t>(winEnd - p), kSigOther, one);
        for (int i = 0; i < 256; ++i) d->signature[i] |= one[i];
      }
    }
  }
  OsFree(buf);
  return r;
}

}  // namespace
}  // namespace zad::aam

using namespace zad;
using namespace zad::aam;

extern "C" {

uint32_t FhSelectRecordA(FCB* f, AamDescriptor* d) {
  size_t avail = f->validLen ? f->validLen : BufferRoom(f);
  return FhSelectRecord(f, d, f->recordData, avail) ? 1 : 0;
}

uint16_t FhBasicWriteA(FCB* f, IoWord* list) {
  AamDescriptor* d = AamDesc(f);
  UserData* u = pGlobalU;
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  if (uint16_t e = CHKPEND(f)) return e;
  f->recordData = d->recordBuf;
  d->slotScan = nullptr;
  HeaderLengths(f, d);
  const uint32_t bl = f->blockLen;
  const bool append = (f->flagsA & kFaAppend) != 0;
  if (!append) {
    // The lowest free slot of the record maps. In a file that this process
    // holds alone, the blocks known to be full are passed over.
    const bool alone = (f->mode & kModeExclusive) != 0;
    d->baseSector = (alone ? d->freeHint * kBlockSectors : 0) - kBlockSectors;
    for (;;) {
      d->baseSector += kBlockSectors;
      if (uint16_t r = AAMReadNextBlock(d)) return r;
      uint32_t i = 0;
      while (i < kSectorSize && d->sector[i] == 0xFF) ++i;
      if (i == kSectorSize) continue;
      int bit = __builtin_ctz(static_cast<unsigned>(~d->sector[i]) & 0xFFu);
      uint64_t rec = (d->baseSector + i) * 8 + static_cast<unsigned>(bit);
      f->targetPos = f->curPos = rec * bl;
      d->curByte = static_cast<uint16_t>(i);
      d->curMask = BitMap[bit];
      d->sector[i] |= d->curMask;
      if (alone) d->freeHint = d->baseSector / kBlockSectors;
      break;
    }
  }
  f->flagsE |= kFeRefPos;
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  if (uint16_t r = Text_UPD_X_Ex(f, list, 0, 1)) {
    u->lastErrFcb = f;
    return r;
  }
  const uint32_t written = f->validLen;
  if (append) {
    SetCurrentRecord(d, f->targetPos / bl);
    if (uint16_t r = AAMReadNextBlock(d)) return r;
    d->sector[d->curByte] |= d->curMask;
  }
  if (AAMWriteSecOneByte(d, d->baseSector + d->headerSectors, d->sector) != 0)
    return IndexIoErr();
  if (SelectFixed(d, f->recordData, written)) {
    CalcKeys(f, d, kSigNew);
    if (uint16_t r = AddKeys(d, kSigNew, kSigNew)) return r;
  }
  d->dataPos = f->targetPos;
  u->lastRecInode = f->inode;
  u->lastRecFcb = f;
  u->lastRecPos = f->targetPos;
  u->lastRecLen = written;
  f->flagsC &= static_cast<uint8_t>(~kFcPositioned);
  f->flagsC |= kFcCurrent;
  if (!(f->flagsB & kFbFixed)) {
    uint32_t n = written;
    if (n >= f->eorLen && RecordBytes(f, f->recordData, n) == n - f->eorLen) n -= f->eorLen;
    f->recordLen = static_cast<uint16_t>(n);
  }
  return 0;
}

uint16_t FhWriteA(FCB* f, IoWord* list) {
  uint16_t err = 0;
  Route route = WritePrologue(f, &err);
  if (route == Route::Error) return err;
  if (route == Route::Remote) return FhManWriteA(f, list);
  if (route == Route::Sql) return FhSqlWriteA(f, list);
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  if ((f->mode & kModeShare) && (f->flagsA & kFaFilepi)) {
    if (uint16_t r = UpdateEofForFCB(f)) return r;
  }
  if (uint16_t r = WriteLocks(f, false)) return r;
  return Finish(f, FhBasicWriteA(f, list));
}

uint16_t FhBasicInsertA(FCB* f, uint8_t select) {
  AamDescriptor* d = AamDesc(f);
  UserData* u = pGlobalU;
  const uint32_t len = u->lastRecLen;
  if ((f->flagsB & kFbFixed) && len != f->blockLen) {
    SetErrCell(kDetInsertLen);
    return kErrBlockTooLong;
  }
  if (len > BufferRoom(f) || len > f->blockLen * 2u) {
    SetErrCell(kDetInsertRoom);
    return kErrBlockTooLong;
  }
  const uint64_t pos = u->lastRecPos;
  // The insert borrows the candidate map and the current-record fields; the
  // active search gets them back, so that it goes on where it stood.
  struct KeepSearch {
    AamDescriptor* d;
    uint64_t base;
    uint16_t byte;
    uint8_t mask;
    uint8_t map[kSectorSize];
    explicit KeepSearch(AamDescriptor* desc)
        : d(desc), base(desc->baseSector), byte(desc->curByte), mask(desc->curMask) {
      memcpy(map, d->sector, kSectorSize);
    }
    ~KeepSearch() {
      d->baseSector = base;
      d->curByte = byte;
      d->curMask = mask;
      memcpy(d->sector, map, kSectorSize);
    }
  } keep(d);
  SetCurrentRecord(d, pos / f->blockLen);
  FCB* rf = u->lastRecFcb;
  const uint8_t* rec;
  size_t avail;
  if (rf != nullptr && rf->blockBase == pos && rf->recordData != nullptr && rf->validLen != 0) {
    rec = rf->recordData;
    avail = rf->validLen;
  } else {
    if (uint16_t e = CHKPEND(f)) return e;
    f->recordData = d->recordBuf;
    d->slotScan = nullptr;
    f->blockBase = pos;
    bool lock = rf != nullptr && RecLockMode(rf) && CheckFileRecords(rf, pos) == nullptr;
    if (lock) LockOneRecord(f, pos, 1, 1, 0xFFFFFFFFu);
    uint16_t r = ReadUSectorWithMode(f, 0);
    if (lock) UnLockOneRecord(f, pos, 1);
    if (r) return r;
    rec = f->recordData;
    avail = f->validLen;
  }
  if (uint16_t r = SetMapBit(d)) return r;
  if (select && !FhSelectRecord(f, d, rec, avail)) return 0;
  HashRecordKeys(d->header, HashCtxOf(f), !(f->flagsB & kFbFixed), rec, avail, kSigNew,
                 d->signature);
  return AddKeys(d, kSigNew, kSigNew);
}

uint16_t FhInsertA(FCB* f) {
  uint16_t err = 0;
  Route route = WritePrologue(f, &err);
  if (route == Route::Error) return err;
  if (route == Route::Remote) return FhManInsertA(f);
  if (route == Route::Sql) return FhSqlInsertA(f);
  AamDescriptor* d = AamDesc(f);
  UserData* u = pGlobalU;
  if (u->lastRecFcb == nullptr || u->lastRecInode != f->inode)
    return u->lastRecInode == 0 ? kErrAamNoLastRec : kErrAamOtherFile;
  const uint16_t recordLen = f->recordLen, bufferOffset = f->bufferOffset;
  const uint64_t recordStart = f->recordStart, curPos = f->curPos, blockBase = f->blockBase;
  uint8_t* const recordData = f->recordData;
  HeaderLengths(f, d);
  if (uint16_t r = WriteLocks(f, true)) return r;
  uint16_t code = FhBasicInsertA(f, 0);
  f->recordLen = recordLen;
  f->bufferOffset = bufferOffset;
  f->recordStart = recordStart;
  f->curPos = curPos;
  f->blockBase = blockBase;
  if (f->recordData != recordData) {
    // The buffer was used for the inserted record: read the FCB's own block back.
    f->recordData = d->recordBuf;
    d->slotScan = nullptr;
    d->dataPos = ~0ull;
    if (ReadUSectorWithMode(f, 0) == 0) f->flagsB |= kFbBufferValid;
  } else if (code == 0 && f->blockBase != u->lastRecPos) {
    if (ReadUSectorWithMode(f, 0) == 0) f->flagsB |= kFbBufferValid;
    d->dataPos = ~0ull;
  }
  return Finish(f, code);
}

uint16_t FhUpdateA(FCB* f, IoWord* list) {
  uint16_t err = 0;
  Route route = WritePrologue(f, &err);
  if (route == Route::Error) return err;
  if (route == Route::Remote) return FhManUpdateA(f, list);
  if (route == Route::Sql) return FhSqlUpdateA(f, list);
  AamDescriptor* d = AamDesc(f);
  HeaderLengths(f, d);
  if (uint16_t r = ChkCur(f, d)) return r;
  if (uint16_t r = WriteLocks(f, false)) return r;
  const bool variable = !(f->flagsB & kFbFixed);
  CalcKeys(f, d, kSigOld);
  f->curPos = f->blockBase;
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  f->flagsE |= kFeUpdateNoEnd;
  // OVER from the read before (a search that ran out) must not stop the
  // rewrite before its first character.
  pGlobalU->over = 0;
  // A variable-length record is rewritten within its old length, so that
  // the records behind it stay whole.
  if (variable) f->flagsF |= kFfUpdateStopsAtEnd;
  uint16_t r = Text_UPD_X_Ex(f, list, 1, 1);
  f->flagsF &= static_cast<uint8_t>(~kFfUpdateStopsAtEnd);
  f->flagsE &= static_cast<uint8_t>(~kFeUpdateNoEnd);
  if (r) {
    ReadUSectorWithMode(f, 0);
    return Finish(f, r);
  }
  CalcKeys(f, d, kSigNew);
  SetCurrentRecord(d, f->targetPos / f->blockLen);
  if (uint16_t ar = AddKeys(d, kSigOld | kSigNew, kSigNew)) return Finish(f, ar);
  if (variable) {
    // Other records that start in the slot keep the bits they need.
    if (OtherRecordsOfSlot(f, d, f->targetPos) == 0) {
      for (int h = 1; h < 256; ++h)
        if ((d->signature[h] & (kSigOld | kSigNew | kSigOther)) == kSigOld) DelKeyBit(d, h);
    }
  } else {
    DelKeys(d, kSigOld | kSigNew, kSigOld, true);
  }
  return Finish(f, 0);
}

uint16_t FhDeleteA(FCB* f, uint8_t deleteData) {
  uint16_t err = 0;
  Route route = WritePrologue(f, &err);
  if (route == Route::Error) return err;
  if (route == Route::Remote) return FhManDeleteA(f, deleteData);
  if (route == Route::Sql) return FhSqlDeleteA(f, deleteData);
  AamDescriptor* d = AamDesc(f);
  HeaderLengths(f, d);
  if (uint16_t r = ChkCur(f, d)) return r;
  if (uint16_t r = WriteLocks(f, false)) return r;
  const bool fixed = (f->flagsB & kFbFixed) != 0;
  SetCurrentRecord(d, f->targetPos / f->blockLen);
  if (fixed) CalcKeys(f, d, kSigOld);
  uint16_t code = 0;
  if (deleteData) {
    if (fixed) {
      code = DelText(f);
    } else {
      // Only the record and its mark become NUL bytes: the records behind it
      // in the slot stay.
      size_t avail = f->validLen ? f->validLen : f->blockLen;
      size_t n = RecordBytes(f, f->recordData, avail);
      const uint16_t keepLen = f->blockLen;
      f->blockLen = static_cast<uint16_t>(n + f->eorLen < keepLen ? n + f->eorLen : keepLen);
      code = DelText(f);
      f->blockLen = keepLen;
    }
  }
  if (fixed && code == 0) {
    // A record deleted with its data frees its slot; a record whose data
    // stays keeps its slot in the record map, so no write can take it. The
    // bits go only once the data is gone: a record that could not be
    // deleted stays findable and keeps its slot.
    DelKeys(d, kSigOld, kSigOld, deleteData == 0);
    const uint64_t block = d->baseSector / kBlockSectors;
    if (deleteData && block < d->freeHint) d->freeHint = block;
  }
  f->flagsC |= kFcPositioned;
  f->flagsC &= static_cast<uint8_t>(~kFcCurrent);
  if (f->flagsG & kFgLockThis) {
    if (f->flagsH & kFhSingle)
      UnLockFileRecords(f);
    else
      UnLockOneFcbRecord(f, f->targetPos);
  }
  return Finish(f, code);
}

}  // extern "C"
