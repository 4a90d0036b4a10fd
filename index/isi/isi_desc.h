// The IsiDescriptor: the per-open state of an ISI index, allocated zeroed by
// the caller behind the data file's FCB ("FD" in the verify log). Fields keep
// the documented order; the sector buffers and the control-area copies live at
// its end, the header, root copy and DDR copy contiguous so that the control
// area moves in one transfer.
#pragma once
#include <cstdint>

#include "index/isi/isi_format.h"

struct IsiCache;

// A copy of one tree entry, native order: the search key going in, the
// current entry coming out.
struct IsiEntryCopy {
  uint32_t qDataRecordNo;
  uint32_t qLessThanSector;
  uint16_t duplicatID;
  uint16_t cRecordLength;
  uint8_t key[zad::kIsiMaxKey];
};

struct IsiDescriptor {
  int32_t handle;          // index file; 0 = not open (handles below 2 are never closed)
  char* name;              // owned: resolved name, used to open the file again
  char* openDir;           // owned: working directory at open
  uint16_t nameLen;
  uint16_t dirLen;
  uint8_t mode;            // kMode* bits of the FCB; 0x80 from open option bit 20
  uint32_t qSpinCntr;      // the change counter as this descriptor last knew it
  uint8_t flags1;          // kId1*
  uint8_t flags2;          // kId2*
  uint8_t flags3;          // kId3*
  uint64_t qLFA;           // byte position of the next sector transfer
  uint64_t endPos;         // end of the index file as last extended here
  uint32_t qCurrentSector; // LFA of the work sector
  uint32_t rootTag;
  uint32_t ddrTag;
  uint32_t sectorSize;     // 512
  uint32_t descentCount;
  uint8_t* transfer;       // where a read puts, or a write takes, the bytes
  uint16_t readSize;
  uint16_t writeSize;
  uint16_t writeSize2;     // the write size kept a second time
  uint16_t curIndex;       // 1-based index of the current entry in the work sector
  uint16_t cbKey;          // key length
  uint16_t cbTotalKey;     // entry size
  uint16_t cKeysPerSector;
  uint16_t cbTxtOpSize;    // data record size with its end-of-record bytes
  uint16_t foundLength;    // cRecordLength returned by the last search
  uint16_t pStack;         // depth of qStack
  uint8_t* curEntry;       // into the work buffer
  uint8_t* work;
  uint8_t* extra;
  uint8_t* spare;
  uint8_t* header;         // HeaderBuffer, 1024 bytes
  uint8_t* root;           // root copy
  uint8_t* ddr;            // DDR copy
  uint32_t cacheSlotsWanted;  // sectors the host asks the cache to hold at most; 0 = the default bound
  IsiCache* cache;
  uint32_t nextSeqDRN;     // copy of the header's NextSeqDRN
  // What follows the sector last descended into from an entry, for reads
  // asked ahead of a scan only (never trusted): the sector's LFA, the data
  // record of the entry above it and the subtree behind that entry.
  uint32_t followOf;
  uint32_t followDrn;
  uint16_t followLen;
  uint32_t followLfa;
  uint32_t qStack[zad::kIsiStackDepth];
  IsiEntryCopy Prev;
  uint8_t workBuf[zad::kIsiSector];
  uint8_t extraBuf[zad::kIsiSector];
  uint8_t control[zad::kIsiControlSize];  // header, root copy, DDR copy
  uint8_t spareBuf[zad::kIsiSector];
};

// flags1
constexpr uint8_t kId1HeaderDirty = 0x01, kId1RootDirty = 0x02, kId1DdrDirty = 0x04,
                  kId1FreeRecord = 0x08, kId1Climb = 0x10, kId1PastSector = 0x20,
                  kId1Fold = 0x40, kId1NoDupKey = 0x80;
constexpr uint8_t kId1DirtyMask = kId1HeaderDirty | kId1RootDirty | kId1DdrDirty;
// flags2
constexpr uint8_t kId2Append = 0x01, kId2BeforeFirst = 0x02, kId2PastEnd = 0x04,
                  kId2NextReady = 0x08, kId2OtherOrder = 0x10, kId2AlwaysRecheck = 0x20,
                  kId2BlockAlloc = 0x40, kId2SectorMode = 0x80;
// flags3
constexpr uint8_t kId3Old87 = 0x01, kId3Old87B = 0x02, kId3NoCompact = 0x04,
                  kId3FullReread = 0x10;
// A read found the tree damaged (a writer killed in the middle of a change):
// writes through this descriptor refuse to build on it until another
// process's change (the change counter moved) or a new open.
constexpr uint8_t kId3Damaged = 0x20;
// mode bit beyond the FCB's open-mode bits
constexpr uint8_t kIdModeOption20 = 0x80;

namespace zad {

// Points the buffer fields at the descriptor's own buffers; sector size 512.
inline void IsiBindBuffers(IsiDescriptor* d) {
  d->work = d->workBuf;
  d->extra = d->extraBuf;
  d->spare = d->spareBuf;
  d->header = d->control;
  d->root = d->control + kIsiHeaderSize;
  d->ddr = d->control + kIsiHeaderSize + kIsiSector;
  d->sectorSize = kIsiSector;
  if (d->curEntry == nullptr) d->curEntry = d->work;
}

inline bool IsiSectorMode(const IsiDescriptor* d) { return (d->flags2 & kId2SectorMode) != 0; }
inline bool IsiOtherOrder(const IsiDescriptor* d) { return (d->flags2 & kId2OtherOrder) != 0; }
inline bool Isi87(const IsiDescriptor* d) { return (d->flags3 & kId3Old87) != 0; }

// Byte position of an LFA: sector number x 512 in sector mode, as it is in
// byte mode.
inline uint64_t IsiLfaToPos(const IsiDescriptor* d, uint32_t lfa) {
  return IsiSectorMode(d) ? static_cast<uint64_t>(lfa) * kIsiSector : lfa;
}

// Sets cbKey, cbTotalKey and cKeysPerSector from a key length.
inline void IsiSetKeyGeometry(IsiDescriptor* d, uint16_t keyLength) {
  d->cbKey = keyLength;
  d->cbTotalKey = IsiTotalKey(keyLength);
  d->cKeysPerSector = IsiKeysPerSector(d->cbTotalKey);
}

// Sets the sector-mode flag and the root and DDR tags for the descriptor's
// layout (87 files are always in byte mode).
inline void IsiSetTags(IsiDescriptor* d, bool sectorMode) {
  if (Isi87(d)) sectorMode = false;
  if (sectorMode) {
    d->flags2 |= kId2SectorMode;
    d->rootTag = kIsiRootTagSector;
    d->ddrTag = kIsiDdrTagSector;
  } else {
    d->flags2 &= static_cast<uint8_t>(~kId2SectorMode);
    d->rootTag = Isi87(d) ? kIsiRootTag87 : kIsiRootTagByte;
    d->ddrTag = Isi87(d) ? kIsiDdrTag87 : kIsiDdrTagByte;
  }
}

}  // namespace zad
