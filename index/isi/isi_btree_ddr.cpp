// The list of deleted data records (DDR list) of an ISI index: the newest
// DDR sector lives in the control area, older ones are chained behind it.
// Deleting a record lists its slot; a new record takes the newest slot;
// inserting a key for a record whose slot is listed takes the slot off.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/fcb.h"
#include "core/prologue.h"
#include "core/trans.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_sector.h"

using namespace zad;

namespace {

unsigned DdrCount(const uint8_t* s) { return Ld16(s + sec::kDdrCount); }
void SetDdrCount(uint8_t* s, unsigned n) { St16(s + sec::kDdrCount, static_cast<uint16_t>(n)); }
uint32_t DdrLink(const uint8_t* s) { return Ld32(s + sec::kDdrLink); }
uint32_t DdrAt(const uint8_t* s, unsigned i) { return Ld32(s + 4 * i); }

void ExtText(const char* fmt, uint32_t v) {
  if (pGlobalFhData)
    snprintf(pGlobalFhData->extErrorText, sizeof pGlobalFhData->extErrorText, fmt, v);
}

// The data record's byte position for a DRN.
uint64_t DrnPosition(const IsiDescriptor* d, uint32_t drn) {
  return IsiSectorMode(d) ? static_cast<uint64_t>(drn) * d->Prev.cRecordLength : drn;
}

// With the record-number check on, a slot taken from the list must hold a
// deleted record (NUL bytes only). 0, or the failure.
int32_t CheckSlotDeleted(const IsiDescriptor* d, FCB* data, uint32_t drn) {
  uint8_t buf[4096];
  uint32_t len = d->Prev.cRecordLength;
  if (len > sizeof buf) len = sizeof buf;
  if (TransReadAt(data->descriptor, buf, len, DrnPosition(d, drn)) != static_cast<int32_t>(len)) {
    ExtText("DDRN:%08Xh", drn);
    return kIsiErrRead;
  }
  for (uint32_t i = 0; i < len; ++i)
    if (buf[i] != 0) {
      ExtText("DDRN:%08Xh", drn);
      SetErrCell(20);
      return kIsiBadDrn;
    }
  return 0;
}

// A chain walk visits each sector of the file at most once; a walk that
// takes more steps than the file has sectors has met a cycle left by damage.
// The file's end is the furthest of what the disk holds and what this
// descriptor allocated (inside a transaction new sectors are not on disk
// yet). What the descriptor knows bounds the walk first; the disk's end is
// asked only when a walk gets that far, so an empty or short list costs no
// system call.
class ChainBound {
 public:
  explicit ChainBound(const IsiDescriptor* d)
      : known_(std::max(d->endPos, IsiLfaToPos(d, HdrGet(d, hdr::kEndLFA)))),
        left_(known_ / kIsiSector + 1) {}
  // 0 while the walk may go on; the damage, reported, once it may not.
  int32_t Step(IsiDescriptor* d, const char* who, uint32_t lfa) {
    if (left_-- != 0) return 0;
    if (!asked_) {
      asked_ = true;
      const int64_t end = IsiFileEnd(d);
      if (end > 0 && static_cast<uint64_t>(end) / kIsiSector > known_ / kIsiSector) {
        left_ = static_cast<uint64_t>(end) / kIsiSector - known_ / kIsiSector - 1;
        return 0;
      }
    }
    IsiLogOpen(d, kIsiLogDump, "%s: (I37 Subcode 94)\r\n  LFA=0x%08x\r\n", who, lfa);
    ExtText("DDRCH:%08Xh", lfa);
    SetErrCell(94);
    return kIsiErrDamaged;
  }

 private:
  uint64_t known_;
  uint64_t left_;
  bool asked_ = false;
};

// A slot taken from the deleted-record list leaves the list on disk before
// its record is written or an entry names it, when other processes share
// the file: a writer killed in between then loses the slot, instead of
// leaving it listed for reuse under a live key.
uint32_t TakenFromList(IsiDescriptor* d, uint32_t drn) {
  if (d->mode & kModeExclusive) return drn;
  const int32_t r = IsamFlush(d);
  return r == 0 ? drn : static_cast<uint32_t>(r);
}

}  // namespace

extern "C" {

uint32_t AllocateDRN(IsiDescriptor* d) {
  GlobalFhData* g = pGlobalFhData;
  FCB* data = g ? g->isiWriteDataFcb : nullptr;
  FCB* check = (g && g->chkDrn) ? data : nullptr;
  if (g) g->isiWriteDataFcb = nullptr;
  if (HdrGet(d, hdr::kDDRSector) == kIsiNone) {
    uint32_t drn = HdrGet(d, hdr::kNextSeqDRN);
    if (check && check->endOfFile > DrnPosition(d, drn)) {
      ExtText("WDRN:%08Xh", static_cast<uint32_t>(DrnPosition(d, drn)));
      SetErrCell(21);
      return static_cast<uint32_t>(kIsiBadDrn);
    }
    if (data && data->endOfFile > DrnPosition(d, drn)) {
      // A writer killed after its record but before the header: the slot
      // holds a record (that an entry may already name). The new record
      // goes behind the data file's end instead of over it.
      const uint64_t end = data->endOfFile;
      const uint64_t size = d->Prev.cRecordLength;
      const uint64_t next = IsiSectorMode(d) ? (size ? (end + size - 1) / size : end) : end;
      if (next >= kIsiNone) {
        ExtText("WDRN:%08Xh", static_cast<uint32_t>(end));
        SetErrCell(21);
        return static_cast<uint32_t>(kIsiBadDrn);
      }
      drn = static_cast<uint32_t>(next);
    }
    d->nextSeqDRN = drn;
    HdrSet(d, hdr::kNextSeqDRN, IsiSectorMode(d) ? drn + 1 : drn + d->Prev.cRecordLength);
    return drn;
  }
  uint8_t* s = d->ddr;
  unsigned n = DdrCount(s);
  if (n < 1 || n > kIsiDdrMax) {
    SetErrCell(31);
    return static_cast<uint32_t>(kIsiErrDdrCount);
  }
  const uint32_t drn = DdrAt(s, n - 1);
  if (drn > HdrGet(d, hdr::kNextSeqDRN)) {
    SetErrCell(30);
    return static_cast<uint32_t>(kIsiErrDdrCount);
  }
  if (check) {
    int32_t r = CheckSlotDeleted(d, check, drn);
    if (r != 0) return static_cast<uint32_t>(r);
  }
  SetDdrCount(s, --n);
  if (n == 0) {
    const uint32_t older = DdrLink(s);
    if (older == kIsiNone) {
      HdrSet(d, hdr::kDDRSector, kIsiNone);
      d->flags1 |= kId1DdrDirty;
      return TakenFromList(d, drn);
    }
    int32_t r = ReadNewDDRSector(d, older);
    if (r == 0) r = FreeIsiSector(d, older);
    if (r != 0) return static_cast<uint32_t>(r);
  }
  d->flags1 |= kId1DdrDirty;
  return TakenFromList(d, drn);
}

int32_t DeallocateDRN(IsiDescriptor* d) {
  const uint32_t drn = d->Prev.qDataRecordNo;
  if (drn > HdrGet(d, hdr::kNextSeqDRN)) {
    SetErrCell(30);
    return kIsiDdrBad;
  }
  uint8_t* s = d->ddr;
  if (HdrGet(d, hdr::kDDRSector) == kIsiNone) {
    HdrSet(d, hdr::kDDRSector, d->ddrTag);
    St32(s + sec::kDdrLink, kIsiNone);
    SetDdrCount(s, 0);
  }
  if (DdrCount(s) >= kIsiDdrMax) {
    // The full newest sector moves to a sector of its own at the head of
    // the chain; the one in the control area starts again empty.
    uint32_t lfa = AllocateSector(d);
    if (IsiAllocFailed(lfa)) return static_cast<int32_t>(lfa);
    int32_t r = WriteDDRSectorAt(d, lfa);
    if (r != 0) return r;
    St32(s + sec::kDdrLink, lfa);
    SetDdrCount(s, 0);
  }
  const unsigned n = DdrCount(s);
  St32(s + 4 * n, drn);
  SetDdrCount(s, n + 1);
  s[sec::kDdrMark1] = 0xF9;
  s[sec::kDdrMark2] = 0xFD;
  d->flags1 |= kId1DdrDirty;
  return 0;
}

int32_t EraseDRN(IsiDescriptor* d, uint32_t drn) {
  uint32_t lfa = HdrGet(d, hdr::kDDRSector);
  uint32_t before = kIsiNone;  // the newer sector that links to lfa
  uint8_t* x = d->extra;
  ChainBound bound(d);
  while (lfa != kIsiNone) {
    int32_t r = bound.Step(d, "EraseDRN", lfa);
    if (r == 0) r = ReadExtraSector(d, lfa, kIsiExtraDdr);
    if (r != 0) {
      IsiLog(d, "EraseDRN: (Function.1.)\r\n");
      return r;
    }
    const unsigned n = DdrCount(x);
    unsigned at = n;
    for (unsigned i = n; i-- > 0;)
      if (DdrAt(x, i) == drn) {
        at = i;
        break;
      }
    if (at == n) {
      before = lfa;
      lfa = DdrLink(x);
      continue;
    }
    memmove(x + 4 * at, x + 4 * (at + 1), 4 * (n - at - 1));
    SetDdrCount(x, n - 1);
    HdrSet(d, hdr::kDeletedCount, HdrGet(d, hdr::kDeletedCount) - 1);
    const uint32_t older = DdrLink(x);
    if (n - 1 != 0) return WriteExtraSectorAs(d, lfa, IsiKind::Ddr);
    if (older != kIsiNone) {
      // The emptied sector takes over the content of the next older one,
      // which is freed.
      r = ReadExtraSector(d, older, kIsiExtraDdr);
      if (r == 0) r = WriteExtraSectorAs(d, lfa, IsiKind::Ddr);
      if (r == 0) r = FreeIsiSector(d, older);
      if (r != 0) IsiLog(d, "EraseDRN: (Function.2.)\r\n");
      return r;
    }
    if (lfa == d->ddrTag) {
      r = WriteExtraSectorAs(d, lfa, IsiKind::Ddr);
      HdrSet(d, hdr::kDDRSector, kIsiNone);
      return r;
    }
    // The oldest sector of the chain is emptied: the newer sector before it
    // ends the chain now, and the sector is freed.
    r = ReadExtraSector(d, before, kIsiExtraDdr);
    if (r != 0) return r;
    St32(x + sec::kDdrLink, kIsiNone);
    r = WriteExtraSectorAs(d, before, IsiKind::Ddr);
    if (r == 0) r = FreeIsiSector(d, lfa);
    return r;
  }
  return 0;
}

int32_t CheckDRN(IsiDescriptor* d, uint32_t value, uint32_t highWord) {
  uint32_t lfa = HdrGet(d, hdr::kDDRSector);
  ChainBound bound(d);
  while (lfa != kIsiNone) {
    int32_t r = bound.Step(d, "CheckDRN", lfa);
    if (r == 0) r = ReadExtraSector(d, lfa, kIsiExtraDdr);
    if (r != 0) {
      IsiLog(d, "CheckDRN: (Function.1.)\r\n");
      return r;
    }
    const unsigned n = DdrCount(d->extra);
    for (unsigned i = 0; i < n; ++i)
      if (DdrAt(d->extra, i) == value) return highWord == 0 ? 1 : 0;
    lfa = DdrLink(d->extra);
  }
  return 0;
}

}  // extern "C"
