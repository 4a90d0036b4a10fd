// The ISI B-tree engine: keyed search, next and prior key in key order,
// counting, insert with sector splits, delete with sector freeing, and the
// list of deleted data records whose slots new records reuse.
//
// Every routine works on the descriptor's current position: the work sector
// (qCurrentSector and its copy in the work buffer), the current entry and its
// 1-based index, the path stack of the sectors above it, and Prev, the copy of
// the current entry. Results are 0, -1 (no such key) or a small negative ISI
// number (-0x55 duplicate, -0x59 key and record not found, -0x60 read, -0x61
// write, -0x62 tree too deep, -0x63 empty path); the sector layer may also
// hand back the finished codes I27 and I58.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

#include "index/isi/isi_control.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"

struct FCB;

namespace zad {

constexpr int32_t kIsiNoKey = -1;
constexpr int32_t kIsiBadDrn = -0x52;
constexpr int32_t kIsiDuplicate = -0x55;
constexpr int32_t kIsiNoEntry = -0x59;
constexpr int32_t kIsiTooDeep = -0x62;
constexpr int32_t kIsiEmptyPath = -0x63;
constexpr int32_t kIsiDdrBad = -0x64;

// Sectors on the path above the work sector, and the deepest root level
// before the index is compacted.
constexpr unsigned kIsiMaxPath = kIsiStackDepth;
constexpr unsigned kIsiMaxRootLevel = 18;

// Insert modes: the DRN is given (and lies before the data file's end or was
// just taken from the DDR list), the insert allocates it, or it is given and
// may still be listed as deleted.
constexpr int32_t kInsGiven = 0, kInsAllocate = 6, kInsGivenListed = 7;

// IsamReadSeq in the internal mode steps without the change-counter check and
// without copying the entry into Prev.
constexpr int32_t kSeqRead = 0, kSeqStep = 1;

// Tree sector fields and entries of the descriptor's entry size.
inline unsigned SecCount(const uint8_t* s) { return s[sec::kCount]; }
inline void SetSecCount(uint8_t* s, unsigned n) { s[sec::kCount] = static_cast<uint8_t>(n); }
inline uint16_t SecLevel(const uint8_t* s) { return Ld16(s + sec::kLevel); }
inline void SetSecLevel(uint8_t* s, uint16_t v) { St16(s + sec::kLevel, v); }
inline uint32_t SecLGmax(const uint8_t* s) { return Ld32(s + sec::kLGmax); }
inline void SetSecLGmax(uint8_t* s, uint32_t v) { St32(s + sec::kLGmax, v); }
inline uint8_t* EntryAt(const IsiDescriptor* d, uint8_t* s, unsigned i0) {
  return s + static_cast<size_t>(i0) * d->cbTotalKey;
}
inline const uint8_t* EntryAt(const IsiDescriptor* d, const uint8_t* s, unsigned i0) {
  return s + static_cast<size_t>(i0) * d->cbTotalKey;
}
inline uint32_t EntDrn(const uint8_t* e) { return Ld32(e + sec::kEntDrn); }
inline uint32_t EntLess(const uint8_t* e) { return Ld32(e + sec::kEntLess); }
inline void SetEntLess(uint8_t* e, uint32_t v) { St32(e + sec::kEntLess, v); }
inline uint16_t EntDid(const uint8_t* e) { return Ld16(e + sec::kEntDupId); }
inline void SetEntDid(uint8_t* e, uint16_t v) { St16(e + sec::kEntDupId, v); }
inline uint16_t EntLen(const uint8_t* e) { return Ld16(e + sec::kEntRecLen); }
inline const uint8_t* EntKey(const uint8_t* e) { return e + sec::kEntKey; }

inline uint32_t HdrGet(const IsiDescriptor* d, size_t off) { return Ld32(d->header + off); }
inline void HdrSet(IsiDescriptor* d, size_t off, uint32_t v) {
  St32(d->header + off, v);
  d->flags1 |= kId1HeaderDirty;
}

// The words of type W at a and b in the order of their bytes: negative, 0
// or positive.
template <typename W>
inline int WordOrder(const uint8_t* a, const uint8_t* b) {
  W x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  if (x == y) return 0;
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(W) == 8) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    } else if constexpr (sizeof(W) == 4) {
      x = __builtin_bswap32(x);
      y = __builtin_bswap32(y);
    } else {
      x = __builtin_bswap16(x);
      y = __builtin_bswap16(y);
    }
  }
  return x < y ? -1 : 1;
}

// Unsigned byte comparison: negative, 0 or positive as the first pair that
// differs. Eight bytes at a time, then four and two of the rest; a word that
// differs is compared whole, in the order of its bytes.
inline int scomp(const uint8_t* a, const uint8_t* b, unsigned n) {
  unsigned i = 0;
  for (; i + 8 <= n; i += 8)
    if (const int c = WordOrder<uint64_t>(a + i, b + i)) return c;
  if (i + 4 <= n) {
    if (const int c = WordOrder<uint32_t>(a + i, b + i)) return c;
    i += 4;
  }
  if (i + 2 <= n) {
    if (const int c = WordOrder<uint16_t>(a + i, b + i)) return c;
    i += 2;
  }
  if (i < n && a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  return 0;
}

// The current entry: 1-based index into the work sector (0 for an empty one).
inline void SetCurrent(IsiDescriptor* d, unsigned index1) {
  d->curIndex = static_cast<uint16_t>(index1);
  d->curEntry = d->work + (index1 ? static_cast<size_t>(index1 - 1) * d->cbTotalKey : 0);
}
// The whole current entry into Prev, and Prev into an entry.
void EntryToPrev(IsiDescriptor* d, const uint8_t* e);
void PrevToEntry(const IsiDescriptor* d, uint8_t* e);
int32_t PushSector(IsiDescriptor* d, uint32_t lfa);
// Reads a tree sector as the work sector, positioned on its first entry.
int32_t LoadWork(IsiDescriptor* d, uint32_t lfa);

// Moves from the work sector to its place in the parent (see the .cpp).
int32_t UtilFindLFAup1(IsiDescriptor* d, int climb, uint16_t level);
int32_t ReadPrevSector(IsiDescriptor* d);
// Damage a read found: logged with its subcode as I37, the extended error
// text names the sector, the descriptor is marked damaged. kIsiErrDamaged.
constexpr int32_t kIsiSubBound = 92, kIsiSubOrder = 93, kIsiSubLink = 95;
int32_t TreeDamage(IsiDescriptor* d, const char* who, int32_t subcode, uint32_t lfa);

// Descends from the current entry through first entries' left children to
// the leftmost leaf below it; what names the step for the trace.
int32_t DescendLeftmost(IsiDescriptor* d, const char* what);

}  // namespace zad

extern "C" {
int32_t IsamReadKey(IsiDescriptor* d, uint16_t* length);
int32_t IsamReadSeq(IsiDescriptor* d, int32_t mode);
int32_t IsamReadPrior(IsiDescriptor* d);
int32_t IsamReadWithDID(IsiDescriptor* d);
int32_t IsamReadByKeyAndPosition(IsiDescriptor* d);
int32_t Iread(FCB* f, IsiDescriptor* d);
int32_t IreadSeq(FCB* f, IsiDescriptor* d);
int32_t IreadPrior(FCB* f, IsiDescriptor* d);
// Keys from Prev.key (the lower bound, already built) to upper inclusive;
// the count, or a negative result.
int32_t ICount(FCB* f, IsiDescriptor* d, const uint8_t* upper, uint16_t upperLength);
// The search key into Prev.key: at most cbKey bytes, upper-cased when the
// index folds keys, blank-padded to cbKey.
void MovKeyBuf(IsiDescriptor* d, const uint8_t* key, uint16_t length);

int32_t IsamWrite(IsiDescriptor* d, int32_t mode);
int32_t IsamKeyInsert(IsiDescriptor* d, int32_t mode);
int32_t IsamCompact(IsiDescriptor* d);
int32_t IsamKeyDelete(IsiDescriptor* d);
int32_t DeallocateKeySector(IsiDescriptor* d, int32_t follow);
int32_t Iwrite_Direct(FCB* f, IsiDescriptor* d, int32_t mode, int32_t check);
int32_t Iwrite(FCB* f, IsiDescriptor* d, int32_t mode);
int32_t Idelete_Read(FCB* f, IsiDescriptor* d);
int32_t Idelete_Key(FCB* f, IsiDescriptor* d);
int32_t Idelete(FCB* f, IsiDescriptor* d);
int32_t IverifyDelete(FCB* f, IsiDescriptor* d);
int32_t Idelete_ByKeyAndPosition(FCB* f, IsiDescriptor* d);

uint32_t AllocateDRN(IsiDescriptor* d);
int32_t DeallocateDRN(IsiDescriptor* d);
int32_t EraseDRN(IsiDescriptor* d, uint32_t drn);
int32_t CheckDRN(IsiDescriptor* d, uint32_t value, uint32_t highWord);
}
