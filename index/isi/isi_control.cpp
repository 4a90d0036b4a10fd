// ISI control area, single-sector reads and writes, change-counter checks and
// sector allocation. The descriptor's copies of header, root and newest DDR
// sector are native; a file of the other byte order is translated in buffers
// of each transfer's own size on the way in and out.
#include "index/isi/isi_control.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "core/prologue.h"
#include "index/isi/isi_sector.h"

namespace zad {

namespace {

const char* ExtText() { return pGlobalFhData ? pGlobalFhData->extErrorText : ""; }
uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v); }

void Translate(IsiDescriptor* d, uint8_t* sector, IsiKind kind) {
  switch (kind) {
    case IsiKind::Tree: XlatIsiTree(d, sector); break;
    case IsiKind::Ddr: XlatIsiDDR(d, sector); break;
    case IsiKind::Free: XlatIsiFree(sector); break;
    case IsiKind::Raw: break;
  }
}

// The control area of the descriptor's layout.
uint32_t ControlSize(const IsiDescriptor* d) {
  return Isi87(d) ? kIsi87ControlSize : kIsiControlSize;
}

// The LFA of the file's end: the last whole sector's end, so that a torn
// tail is overwritten by the sector handed out there and every LFA stays a
// multiple of 512 in byte mode. False when the file is shorter than its
// control area or the index has no room for `sectors` more below the error
// range.
bool EndLfa(const IsiDescriptor* d, int64_t size, uint32_t sectors, uint32_t* e) {
  uint64_t end = static_cast<uint64_t>(size) / kIsiSector;
  uint64_t lfa = IsiSectorMode(d) ? end : end * kIsiSector;
  uint64_t last = IsiSectorMode(d) ? lfa + sectors : lfa + uint64_t{sectors} * kIsiSector;
  if (last > 0xFFFFFF00u) return false;
  // A file shorter than its control area has no place for tree sectors.
  if (end * kIsiSector < ControlSize(d)) return false;
  *e = static_cast<uint32_t>(lfa);
  return true;
}

// The file is shorter than the header's EndLFA says.
int32_t EofFault(IsiDescriptor* d, const char* where, uint32_t e) {
  IsiHeader h{d->header};
  IsiLogOpen(d, kIsiLogDump, "%s\r\n", where);
  IsiSetExtError("EofErr:%08Xh > %08Xh", h.EndLFA(), e);
  SetErrCell(90);
  return kIsiErrEof;
}

int32_t SizeFault(IsiDescriptor* d, const char* where, uint32_t e) {
  IsiLogOpen(d, kIsiLogDump, "%s\r\n", where);
  IsiSetExtError("SizeErr:%08Xh", e);
  SetErrCell(90);
  return kIsiErrEof;
}

int32_t WriteBytes(IsiDescriptor* d, uint64_t pos, const uint8_t* data, uint32_t n) {
  d->qLFA = pos;
  d->transfer = const_cast<uint8_t*>(data);
  d->writeSize = static_cast<uint16_t>(n);
  d->writeSize2 = d->writeSize;
  return secwrite(d) == static_cast<int32_t>(n) ? 0 : kIsiErrWrite;
}

// One sector in the other byte order at pos, translated in its own buffer.
int32_t WriteTranslated(IsiDescriptor* d, uint64_t pos, const uint8_t* data, IsiKind kind) {
  uint8_t s[kIsiSector];
  memcpy(s, data, sizeof s);
  Translate(d, s, kind);
  return WriteBytes(d, pos, s, kIsiSector);
}

int32_t ReadBytes(IsiDescriptor* d, uint64_t pos, uint8_t* into, uint32_t n) {
  d->qLFA = pos;
  d->transfer = into;
  d->readSize = static_cast<uint16_t>(n);
  return ReadIsiBlock(d);
}

// What the open and the 87 re-read do with a control area that could not be
// read whole: the bytes read go to the header area for the open to inspect
// (a redirect file), and the failure is logged unless it is a redirect file.
int32_t ControlReadFailure(IsiDescriptor* d, const uint8_t* buf, int32_t n, uint32_t limit,
                           uint32_t* count, const char* text) {
  if (n < 0) {
    memset(d->control, 0, kIsiControlSize);
    *count = 0;
  } else {
    uint32_t m = static_cast<uint32_t>(n) < limit ? static_cast<uint32_t>(n) : limit;
    memcpy(d->control, buf, m);
    *count = static_cast<uint32_t>(n);
  }
  if (IsiTransFailure()) return kIsiResultI27;
  IsiLogMfd(d, 0, *count, text, Low32(d->qLFA), ExtText());
  return kIsiErrRead;
}

constexpr const char* kControlI60 =
    "ReadControlSectors: (I60)\r\n  FD->qLFA=0x%08x\r\n  Extended Error='%s'\r\n";

// After a re-read: the header must still be one the engine can work with.
int32_t CheckedHeader(IsiDescriptor* d) {
  int32_t r = IsiCheckHeader(d->header);
  if (r != 0) IsiLogOpen(d, kIsiLogDump, kControlI60, Low32(d->qLFA), ExtText());
  return r;
}

void ResetPosition(IsiDescriptor* d) {
  IsiResetCache(d);
  // Another process changed the file: what was found damaged is looked at
  // afresh.
  d->flags3 &= static_cast<uint8_t>(~kId3Damaged);
  d->qCurrentSector = d->rootTag;
  d->nextSeqDRN = IsiHeader{d->header}.NextSeqDRN();
  d->curEntry = d->work;
  d->curIndex = 1;
  d->pStack = 0;
}

// Verification of a tree sector that was read; `who` names the reader and
// `detail` is the host error number of its failure.
int32_t VerifyRead(IsiDescriptor* d, uint32_t lfa, const uint8_t* s, const char* who,
                   int32_t detail) {
  uint32_t offset = sec::kCount;
  int32_t code = IsiCheckTreeCount(s, d->cKeysPerSector);
  if (code == 0) code = IsiVerifyTree(d, s, d->qLFA, &offset);
  if (code == 0) return 0;
  IsiLogOpen(d, kIsiLogDump,
             "%s: (Function)\r\n  Error='I58'\r\n  LFA=0x%08x  Verify Error: %d\r\n", who, lfa,
             code);
  char title[64];
  snprintf(title, sizeof title, "  Bad Data Offset=0x%.1x\r\n  Sector Data=\r\n", offset);
  IsiLogSector(d, title, s, kIsiSector);
  SetErrCell(detail);
  return kIsiResultI58;
}

// One sector read from the file at qLFA. Beyond the root and DDR copies no
// sector lies inside the control area: a link there is damaged and is
// refused before any I/O, as a position off the sector grid is.
int32_t ReadFileSector(IsiDescriptor* d, uint8_t* buf) {
  if (d->qLFA < ControlSize(d)) {
    IsiSetExtError("SECRD:%08Xh Invalid LFA!", Low32(d->qLFA));
    errno = 0;
    return -1;
  }
  return ReadBytes(d, d->qLFA, buf, kIsiSector);
}

// The shared body of the four single-sector reads.
int32_t ReadOne(IsiDescriptor* d, uint32_t lfa, uint8_t* buf, bool serveDdr, bool verify,
                IsiKind kind, const char* who, int32_t detail) {
  d->qLFA = IsiLfaToPos(d, lfa);
  if (lfa == d->rootTag) {
    if (buf != d->root) memcpy(buf, d->root, kIsiSector);
  } else if (serveDdr && lfa == d->ddrTag) {
    if (buf != d->ddr) memcpy(buf, d->ddr, kIsiSector);
    return 0;  // the DDR copy is not a tree sector
  } else {
    // A sector the cache holds is copied straight from it; the rest, and
    // positions inside the control area, go the way of a file read.
    const bool cached = d->qLFA >= ControlSize(d) && IsiReadCached(d, d->qLFA, buf);
    if (!cached && ReadFileSector(d, buf) != static_cast<int32_t>(kIsiSector)) {
      if (IsiTransFailure()) return kIsiResultI27;
      IsiLogOpen(d, kIsiLogDump, "%s: (I60)\r\n  LFA=0x%08x\r\n  Extended Error='%s'\r\n", who,
                 lfa, ExtText());
      return kIsiErrRead;
    }
    if (IsiOtherOrder(d)) Translate(d, buf, kind);
  }
  return verify ? VerifyRead(d, lfa, buf, who, detail) : 0;
}

// The shared body of the single-sector writes.
int32_t WriteOne(IsiDescriptor* d, uint32_t lfa, const uint8_t* buf, bool serveDdr,
                 IsiKind kind) {
  d->qLFA = IsiLfaToPos(d, lfa);
  if (lfa == d->rootTag) {
    if (buf != d->root) memcpy(d->root, buf, kIsiSector);
    d->flags1 |= kId1RootDirty;
    return 0;
  }
  if (serveDdr && lfa == d->ddrTag) {
    if (buf != d->ddr) memcpy(d->ddr, buf, kIsiSector);
    d->flags1 |= kId1DdrDirty;
    return 0;
  }
  if (IsiOtherOrder(d)) return WriteTranslated(d, d->qLFA, buf, kind);
  return WriteBytes(d, d->qLFA, buf, kIsiSector);
}

// A free-chain head inside the control area (or in the error range) would
// hand out the header, root or DDR sector.
bool ChainLfaValid(const IsiDescriptor* d, uint32_t lfa) {
  if (IsiAllocFailed(lfa)) return false;
  return IsiLfaToPos(d, lfa) >= ControlSize(d);
}

int32_t FreeFault(IsiDescriptor* d, uint32_t lfa) {
  IsiLogOpen(d, kIsiLogDump, "AllocateSector: (Function.2.)\r\n");
  IsiSetExtError("FreeErr:%08Xh", lfa);
  SetErrCell(91);
  return kIsiErrDamaged;
}

// An error result of a read as the negative number AllocateSector returns.
int32_t AsEngineError(int32_t r) { return r > 0 ? -(r - 0x4900) : r; }

}  // namespace

// Control area.

int32_t ReadControlSectorsForOpen(FCB* fcb, IsiDescriptor* d, uint32_t size, uint32_t* count) {
  if (size > kIsiControlSize) size = kIsiControlSize;
  *count = 0;
  d->flags3 &= static_cast<uint8_t>(~kId3Old87);
  fcb->flagsG &= static_cast<uint8_t>(~kFgOld87);
  uint8_t buf[kIsiControlSize];
  int32_t n = ReadBytes(d, 0, buf, size);
  if (n == static_cast<int32_t>(size)) {
    if (size >= 4 && memcmp(buf, "VISI", 4) == 0) {
      memcpy(d->control, buf, size);
      if (IsiOtherOrder(d)) {
        XlatIsiHeader(d, d->header);
        if (size > kIsiRootPos) XlatIsiTree(d, d->root);
        if (size > kIsiDdrPos) XlatIsiDDR(d, d->ddr);
      }
      return 0;
    }
    fcb->flagsG |= kFgOld87;
    IsiConvertFrom87(d, buf, static_cast<uint32_t>(n));
    return 0;
  }
  // A whole 87 file whose tree is only its root.
  if (n == static_cast<int32_t>(kIsi87ControlSize) &&
      Isi87TagOrder(Ld16(buf + hdr87::kTag)) != IsiOrder::NotIndex) {
    errno = 0;
    if (pGlobalFhData) pGlobalFhData->extErrorText[0] = 0;
    fcb->flagsG |= kFgOld87;
    IsiConvertFrom87(d, buf, static_cast<uint32_t>(n));
    return 0;
  }
  return ControlReadFailure(d, buf, n, kIsiControlSize, count, kControlI60);
}

int32_t ReadControlSectors(IsiDescriptor* d, uint32_t size, uint32_t* count) {
  if (Isi87(d)) return ReadControlSectorsFor87(d, size, count);
  if (size > kIsiControlSize) size = kIsiControlSize;
  *count = 0;
  int32_t n = ReadBytes(d, 0, d->control, size);
  if (n == static_cast<int32_t>(size)) {
    if (IsiOtherOrder(d)) {
      XlatIsiHeader(d, d->header);
      if (size > kIsiRootPos) XlatIsiTree(d, d->root);
      if (size > kIsiDdrPos) XlatIsiDDR(d, d->ddr);
    }
    return CheckedHeader(d);
  }
  *count = n < 0 ? 0 : static_cast<uint32_t>(n);
  if (IsiTransFailure()) return kIsiResultI27;
  IsiLogMfd(d, 0, *count, kControlI60, Low32(d->qLFA), ExtText());
  return kIsiErrRead;
}

int32_t ReadControlSectorsFor87(IsiDescriptor* d, uint32_t size, uint32_t* count) {
  *count = 0;
  if (size < 2 * kIsiSector) {
    if (IsiTransFailure()) return kIsiResultI27;
    IsiLogOpen(d, kIsiLogDump,
               "ReadControlSectorsFor87: (I60)\r\n  Invalid read input read size!\r\n");
    return kIsiErrRead;
  }
  if (size > kIsiControlSize) size = kIsiControlSize;
  uint32_t area = size - kIsiSector;  // the 87 control area is a sector shorter
  uint8_t buf[kIsi87ControlSize];
  int32_t n = ReadBytes(d, 0, buf, area);
  if (n == static_cast<int32_t>(area)) {
    IsiConvertFrom87(d, buf, area);
    return CheckedHeader(d);
  }
  return ControlReadFailure(d, buf, n, kIsi87ControlSize, count, kControlI60);
}

// Clears the dirty bits of the control area and gives the length to write:
// the header, the root copy when it changed, and the DDR copy with it. A
// dirty DDR copy without a dirty root is left for IsamFlush.
static uint32_t TakeDirtyControl(IsiDescriptor* d, uint32_t headerSize) {
  uint32_t length = headerSize;
  d->flags1 &= static_cast<uint8_t>(~kId1HeaderDirty);
  if (d->flags1 & kId1RootDirty) {
    d->flags1 &= static_cast<uint8_t>(~kId1RootDirty);
    length += kIsiSector;
    if (d->flags1 & kId1DdrDirty) {
      d->flags1 &= static_cast<uint8_t>(~kId1DdrDirty);
      length += kIsiSector;
    }
  }
  return length;
}

// Writes the root and DDR copies that length covers, in the file's order.
static int32_t WriteTranslatedCopies(IsiDescriptor* d, uint32_t length, uint32_t headerSize,
                                     uint64_t rootPos, uint64_t ddrPos) {
  int32_t r = 0;
  if (length > headerSize) r = WriteTranslated(d, rootPos, d->root, IsiKind::Tree);
  if (r == 0 && length > headerSize + kIsiSector)
    r = WriteTranslated(d, ddrPos, d->ddr, IsiKind::Ddr);
  return r;
}

int32_t WriteHeaderSector(IsiDescriptor* d) {
  if (Isi87(d)) return WriteHeaderSectorFor87(d);
  uint8_t was = d->flags1 & kId1DirtyMask;
  uint32_t length = TakeDirtyControl(d, kIsiHeaderSize);
  int32_t r;
  if (!IsiOtherOrder(d)) {
    r = WriteBytes(d, 0, d->control, length);
  } else {
    uint8_t h[kIsiHeaderSize];
    memcpy(h, d->header, sizeof h);
    XlatIsiHeader(d, h);
    r = WriteBytes(d, 0, h, sizeof h);
    if (r == 0) r = WriteTranslatedCopies(d, length, kIsiHeaderSize, kIsiRootPos, kIsiDdrPos);
  }
  // What could not be written stays dirty for the next flush.
  if (r != 0) d->flags1 |= was;
  return r;
}

int32_t WriteHeaderSectorFor87(IsiDescriptor* d) {
  uint8_t was = d->flags1 & kId1DirtyMask;
  uint32_t length = TakeDirtyControl(d, kIsi87HeaderSize);
  uint8_t out[kIsi87ControlSize];
  int32_t r;
  if (!IsiOtherOrder(d)) {
    IsiHeaderTo87(d->header, out);
    memcpy(out + kIsiRootPos87, d->root, kIsiSector);
    memcpy(out + kIsiDdrPos87, d->ddr, kIsiSector);
    r = WriteBytes(d, 0, out, length);
  } else {
    uint8_t h[kIsiHeaderSize];
    memcpy(h, d->header, sizeof h);
    XlatIsiHeader(d, h);
    IsiHeaderTo87(h, out);
    r = WriteBytes(d, 0, out, kIsi87HeaderSize);
    if (r == 0) r = WriteTranslatedCopies(d, length, kIsi87HeaderSize, kIsiRootPos87, kIsiDdrPos87);
  }
  if (r != 0) d->flags1 |= was;
  return r;
}

int32_t WriteRootSector(IsiDescriptor* d) {
  uint64_t pos = IsiLfaToPos(d, d->rootTag);
  bool withDdr = (d->flags1 & kId1DdrDirty) != 0;
  int32_t r;
  if (!IsiOtherOrder(d)) {
    // The DDR copy lies right behind the root copy, in memory and in the file.
    r = WriteBytes(d, pos, d->root, withDdr ? 2 * kIsiSector : kIsiSector);
  } else {
    r = WriteTranslated(d, pos, d->root, IsiKind::Tree);
    if (r == 0 && withDdr) r = WriteTranslated(d, pos + kIsiSector, d->ddr, IsiKind::Ddr);
  }
  if (r == 0) d->flags1 &= static_cast<uint8_t>(~(kId1RootDirty | (withDdr ? kId1DdrDirty : 0)));
  return r;
}

int32_t WriteDDRSector(IsiDescriptor* d) {
  uint64_t pos = IsiLfaToPos(d, d->ddrTag);
  int32_t r = IsiOtherOrder(d) ? WriteTranslated(d, pos, d->ddr, IsiKind::Ddr)
                               : WriteBytes(d, pos, d->ddr, kIsiSector);
  if (r == 0) d->flags1 &= static_cast<uint8_t>(~kId1DdrDirty);
  return r;
}

int32_t IsamFlush(IsiDescriptor* d) {
  int32_t r;
  // Tree sectors held back by an index held alone go first.
  if (IsiFlushCache(d) != 0) {
    IsiNoteOsError();
    return kIsiErrWrite;
  }
  // The header's link to the deleted-record sector never points at a sector
  // that does not hold its list yet, whatever write a kill stops before: the
  // sector goes first while the header links it, after the header once the
  // header no longer does.
  if (IsiHeader{d->header}.DDRSector() != kIsiNone && (d->flags1 & kId1DdrDirty) &&
      (r = WriteDDRSector(d)) != 0)
    return r;
  if ((d->flags1 & kId1HeaderDirty) && (r = WriteHeaderSector(d)) != 0) return r;
  if ((d->flags1 & kId1RootDirty) && (r = WriteRootSector(d)) != 0) return r;
  if ((d->flags1 & kId1DdrDirty) && (r = WriteDDRSector(d)) != 0) return r;
  return 0;
}

int32_t IsiSettleHeader(IsiDescriptor* d) {
  IsiHeader h{d->header};
  IsiOrder order = IsiVersionOrder(h.Version());
  if (order == IsiOrder::NotIndex) return kIsiResultI15;
  if (order == IsiOrder::Other) {
    d->flags2 |= kId2OtherOrder;
    XlatIsiHeader(d, d->header);
  } else {
    d->flags2 &= static_cast<uint8_t>(~kId2OtherOrder);
  }
  const uint8_t os = h.Flag2() & kIsiF2OsMask;
  if (os != 0 && os != kIsiF2Os2) {
    SetErrCell(10);
    return kErrIsiOsType;
  }
  int32_t r = IsiCheckHeader(d->header);
  if (r != 0) {
    IsiLogOpen(d, kIsiLogDump, kControlI60, Low32(d->qLFA), ExtText());
    return r;
  }
  IsiSetKeyGeometry(d, h.KeyLength());
  // The entries of the root can be found only with the entry size.
  if (order == IsiOrder::Other) {
    XlatIsiTree(d, d->root);
    XlatIsiDDR(d, d->ddr);
  }
  return 0;
}

// Change-counter checks.

int32_t IcheckOpen(IsiDescriptor* d, uint32_t size) {
  uint32_t count;
  int32_t r = ReadControlSectors(d, size, &count);
  if (r != 0) {
    IsiLog(d, "IcheckOpen: (Function.1.)\r\n");
    return r;
  }
  if (IsiHeader{d->header}.SpinCntr() != d->qSpinCntr) ResetPosition(d);
  return 0;
}

int32_t IcheckOpenIfBadHeader(FCB* fcb, IsiDescriptor* d, uint32_t size) {
  if ((d->flags2 & kId2AlwaysRecheck) || (fcb->flagsG & kFgInTrans) ||
      ((fcb->mode & kModeShare) && !(fcb->flagsA & kFaFilepi)))
    return IcheckOpen(d, size);
  return 0;
}

int32_t IcheckOpenForRead(IsiDescriptor* d) {
  IsiHeader h{d->header};
  if (d->flags3 & kId3FullReread) {
    uint32_t count;
    if (ReadControlSectors(d, kIsiHeaderSize + kIsiSector, &count) != 0) h.SetSpinCntr(0);
  } else {
    uint8_t counter[4];
    int64_t at = Isi87(d) ? hdr87::kSpinCntr : hdr::kSpinCntr;
    if (IsiReadAt(d, static_cast<uint64_t>(at), counter, sizeof counter) ==
        static_cast<int32_t>(sizeof counter)) {
      if (IsiOtherOrder(d)) Swap32At(counter);
      h.SetSpinCntr(Ld32(counter));
    }
  }
  if (h.SpinCntr() == d->qSpinCntr) return 0;
  IsiResetCache(d);
  uint32_t count;
  int32_t r = ReadControlSectors(d, kIsiHeaderSize + kIsiSector, &count);
  if (r != 0) {
    IsiLog(d, "IcheckOpen: (Function.1.)\r\n");
    return r;
  }
  ResetPosition(d);
  return 0;
}

int32_t IcheckOpenForReadIfBadHeader(FCB* fcb, IsiDescriptor* d) {
  if ((d->flags2 & kId2AlwaysRecheck) || (fcb->flagsG & kFgInTrans) ||
      !((fcb->mode & kModeExclusive) || (fcb->flagsA & kFaFilepi)))
    return IcheckOpenForRead(d);
  return 0;
}

// Single sectors.

int32_t ReadTreeSector(IsiDescriptor* d, uint32_t lfa) {
  return ReadOne(d, lfa, d->work, false, true, IsiKind::Tree, "ReadTreeSector", 20);
}

int32_t ReadSector(IsiDescriptor* d, uint32_t lfa) {
  return ReadOne(d, lfa, d->work, true, true, IsiKind::Tree, "ReadSector", 21);
}

int32_t ReadSectorTo(IsiDescriptor* d, uint32_t lfa, uint8_t* buffer) {
  return ReadOne(d, lfa, buffer, true, true, IsiKind::Tree, "ReadSector", 21);
}

int32_t ReadSectorInPlace(IsiDescriptor* d, uint32_t lfa, const uint8_t** sector) {
  *sector = d->work;
  // The DDR copy, a file of the other byte order and the verify log's own
  // checks take the copying read.
  if (lfa == d->ddrTag || IsiOtherOrder(d) || IsiVerifyActive()) return ReadSector(d, lfa);
  const uint64_t pos = IsiLfaToPos(d, lfa);
  const uint8_t* held = nullptr;
  if (lfa == d->rootTag) {
    d->qLFA = pos;
    held = d->root;
  } else if (pos >= ControlSize(d)) {
    held = IsiReadHeld(d, pos);
  }
  if (held == nullptr) return ReadSector(d, lfa);
  if (IsiCheckTreeCount(held, d->cKeysPerSector) != 0) {
    memcpy(d->work, held, kIsiSector);
    return VerifyRead(d, lfa, d->work, "ReadSector", 21);
  }
  *sector = held;
  return 0;
}

// Checks a deleted-record sector just read. 87 files carry no markers; the
// count bounds every walk over the entries and is checked in both layouts.
static int32_t CheckDdrSector(IsiDescriptor* d, uint8_t* sector, uint32_t lfa, const char* fn,
                       int32_t markerSub, int32_t countSub) {
  IsiDdr s{sector};
  if (!Isi87(d) && !s.MarkersOk()) {
    IsiLogOpen(d, kIsiLogDump, "%s: (I37 Subcode %d)\r\n  LFA=0x%08x\r\n", fn, markerSub, lfa);
    SetErrCell(markerSub);
    return kIsiErrDamaged;
  }
  if (!s.CountOk()) {
    IsiLogOpen(d, kIsiLogDump, "%s: (I65 Subcode %d)\r\n  LFA=0x%08x\r\n", fn, countSub, lfa);
    SetErrCell(countSub);
    return kIsiErrDdrCount;
  }
  return 0;
}

int32_t ReadExtraSector(IsiDescriptor* d, uint32_t lfa, int32_t mode) {
  IsiKind kind = mode == kIsiExtraDdr ? IsiKind::Ddr
                 : mode == kIsiExtraFree ? IsiKind::Free
                                         : IsiKind::Tree;
  int32_t r = ReadOne(d, lfa, d->extra, true, mode == kIsiExtraTree, kind, "ReadExtraSector", 22);
  if (r != 0 || mode != kIsiExtraDdr) return r;
  return CheckDdrSector(d, d->extra, lfa, "ReadExtraSector", 92, 34);
}

int32_t ReadNewDDRSector(IsiDescriptor* d, uint32_t lfa) {
  d->qLFA = IsiLfaToPos(d, lfa);
  if (ReadFileSector(d, d->ddr) != static_cast<int32_t>(kIsiSector)) {
    if (IsiTransFailure()) return kIsiResultI27;
    IsiLogOpen(d, kIsiLogDump, "ReadNewDDRSector: (I60)\r\n  LFA=0x%08x\r\n  Extended Error='%s'\r\n",
               lfa, ExtText());
    return kIsiErrRead;
  }
  if (IsiOtherOrder(d)) XlatIsiDDR(d, d->ddr);
  return CheckDdrSector(d, d->ddr, lfa, "ReadNewDDRSector", 93, 32);
}

int32_t WriteKeySector(IsiDescriptor* d, uint32_t lfa) {
  return WriteOne(d, lfa, d->work, false, IsiKind::Tree);
}

int32_t WriteKeySectorFrom(IsiDescriptor* d, uint32_t lfa, const uint8_t* sector) {
  return WriteOne(d, lfa, sector, false, IsiKind::Tree);
}

int32_t WriteSector(IsiDescriptor* d, uint32_t lfa) {
  return WriteOne(d, lfa, d->work, true, IsiKind::Tree);
}

int32_t WriteExtraSector(IsiDescriptor* d, uint32_t lfa) {
  return WriteOne(d, lfa, d->extra, true, IsiKind::Tree);
}

int32_t WriteExtraSectorAs(IsiDescriptor* d, uint32_t lfa, IsiKind kind) {
  return WriteOne(d, lfa, d->extra, true, kind);
}

int32_t WriteDDRSectorAt(IsiDescriptor* d, uint32_t lfa) {
  uint64_t pos = IsiLfaToPos(d, lfa);
  d->qLFA = pos;
  return IsiOtherOrder(d) ? WriteTranslated(d, pos, d->ddr, IsiKind::Ddr)
                          : WriteBytes(d, pos, d->ddr, kIsiSector);
}

// Free chain and allocation.

int32_t FreeIsiSector(IsiDescriptor* d, uint32_t lfa) {
  if (!ChainLfaValid(d, lfa)) {
    IsiLogOpen(d, kIsiLogDump, "FreeIsiSector: (Function.1.)\r\n");
    IsiSetExtError("FreeErr:%08Xh", lfa);
    SetErrCell(91);
    return kIsiErrDamaged;
  }
  IsiHeader h{d->header};
  IsiFree{d->extra}.Make(h.FreeSector());
  h.SetFreeSector(lfa);
  d->flags1 |= kId1HeaderDirty;
  return WriteExtraSectorAs(d, lfa, IsiKind::Free);
}

int32_t AllocateSectorBlock(IsiDescriptor* d) {
  constexpr uint32_t kBlockSectors = 8;
  constexpr uint32_t kBlockSize = kBlockSectors * kIsiSector;
  IsiHeader h{d->header};
  if (h.FreeSector() != kIsiNone || !(d->flags2 & kId2BlockAlloc)) return 0;
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return 0;
  if (g->sectorBlock == nullptr) {
    g->sectorBlock = OsMalloc(kBlockSize);
    if (g->sectorBlock == nullptr) return 0;  // one sector is allocated instead
    memset(g->sectorBlock, 0, kBlockSize);
  }
  auto* block = static_cast<uint8_t*>(g->sectorBlock);
  int64_t size = IsiFileEnd(d);
  if (size < 0) {
    IsiNoteOsError();
    IsiLogOpen(d, kIsiLogDump, "AllocateSectorBlock: (Function.1.)\r\n");
    return kIsiErrEof;
  }
  uint32_t e;
  if (!EndLfa(d, size, kBlockSectors, &e))
    return SizeFault(d, "AllocateSectorBlock: (Function.2.)", Low32(static_cast<uint64_t>(size)));
  if (h.EndLFA() != 0 && h.EndLFA() > e) return EofFault(d, "AllocateSectorBlock: (Function.2.)", e);
  uint32_t step = IsiSectorMode(d) ? 1 : kIsiSector;
  for (uint32_t i = 0; i < kBlockSectors; ++i) {
    uint8_t* s = block + i * kIsiSector;
    IsiFree{s}.Make(i + 1 < kBlockSectors ? e + (i + 1) * step : kIsiNone);
    if (IsiOtherOrder(d)) XlatIsiFree(s);
  }
  uint64_t pos = IsiLfaToPos(d, e);
  if (WriteBytes(d, pos, block, kBlockSize) != 0) return kIsiErrWrite;
  h.SetFreeSector(e);
  d->endPos = pos + kBlockSize;
  h.SetEndLFA(e + kBlockSectors * step);
  d->flags1 |= kId1HeaderDirty;
  return 0;
}

uint32_t AllocateSector(IsiDescriptor* d) {
  int32_t r = AllocateSectorBlock(d);
  if (r != 0) return static_cast<uint32_t>(r);
  IsiHeader h{d->header};
  uint32_t lfa = h.FreeSector();
  if (lfa != kIsiNone) {
    if (!ChainLfaValid(d, lfa)) return static_cast<uint32_t>(FreeFault(d, lfa));
    r = ReadExtraSector(d, lfa, kIsiExtraFree);
    if (r != 0) {
      IsiLog(d, "AllocateSector: (Function.1.)\r\n");
      return static_cast<uint32_t>(AsEngineError(r));
    }
    IsiFree f{d->extra};
    if (!(d->flags3 & kId3Old87B) && f.Marker() != kIsiFreeMarker)
      return static_cast<uint32_t>(FreeFault(d, lfa));
    h.SetFreeSector(f.Link());
    d->flags1 |= kId1HeaderDirty;
    return lfa;
  }
  int64_t size = IsiFileEnd(d);
  if (size < 0) {
    IsiNoteOsError();
    IsiLogOpen(d, kIsiLogDump, "AllocateSector: (Function.3.)\r\n");
    return static_cast<uint32_t>(kIsiErrEof);
  }
  uint32_t e;
  if (!EndLfa(d, size, 1, &e))
    return static_cast<uint32_t>(
        SizeFault(d, "AllocateSector: (Function.4.)", Low32(static_cast<uint64_t>(size))));
  if (h.EndLFA() != 0 && h.EndLFA() > e)
    return static_cast<uint32_t>(EofFault(d, "AllocateSector: (Function.4.)", e));
  // The new sector extends the file with whatever the extra buffer holds;
  // its caller writes the real content.
  r = WriteExtraSectorAs(d, e, IsiKind::Raw);
  if (r != 0) return static_cast<uint32_t>(r);
  d->endPos = IsiLfaToPos(d, e) + kIsiSector;
  h.SetEndLFA(IsiSectorMode(d) ? e + 1 : e + kIsiSector);
  d->flags1 |= kId1HeaderDirty;
  return e;
}

}  // namespace zad
