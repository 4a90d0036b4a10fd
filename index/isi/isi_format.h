// The on-disk layout of ISI index files: the one module that knows the byte
// offsets of the header, tree sectors and entries, DDR sectors and free
// sectors, in the current and the older 87 layout, and their byte-order
// translation. Everyone else reads and writes these structures through it.
//
// Current layout                         87 layout
//   0..1023     HeaderBuffer               0..511     87 header
//   1024..1535  root sector                512..1023  root sector
//   1536..2047  newest DDR sector          1024..1535 newest DDR sector
//   2048..      tree, DDR, free sectors    1536..     tree, DDR, free sectors
//
// HeaderBuffer (fields in the writer's byte order; unlisted bytes are zero)
//   0 "VISI"   4 I_Version u16 (0xFC03; 0x03FC: other order, never translated)
//   6 Flag1    7 Flag2     8 TxtRecLen u16   10 KeyLength u16
//   12 NextSeqDRN  16 DDRSector  20 RootSector  24 FreeSector  28 FirstMapSector
//   32 SpinCntr  36 EndLFA  40 reserved  44 RecordCount  48 DeletedCount (u32)
//   64 10 criteria of 4 bytes: u16 position (1-based, 0 ends), u8 kind, u8 char
//   112 32 key segments of 4 bytes: u16 start (0-based), u16 length (0 ends)
//   240 data file name (256 with its NUL)   496 command text (528 with its NUL)
//
// Tree sector: entries of cbTotalKey bytes from 0; 500 count u8; 506 level u16;
// 508 LGmax u32. Entry: 0 qDataRecordNo u32, 4 qLessThanSector u32,
// 8 duplicatID u16, 10 cRecordLength u16, 12 the key bytes.
// DDR sector: 0 up to 126 u32 DRNs; 504 link u32; 508 count u16; 510 0xF9; 511 0xFD.
// Free sector: 0 link u32; 4 marker 0xFEFEFEFE; 500 count byte 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct IsiDescriptor;

namespace zad {

constexpr uint32_t kIsiSector = 512;
constexpr uint32_t kIsiHeaderSize = 1024;
constexpr uint32_t kIsiControlSize = 2048;
constexpr uint32_t kIsi87HeaderSize = 512;
constexpr uint32_t kIsi87ControlSize = 1536;
constexpr uint32_t kIsiMaxKey = 156;          // room of the descriptor's key buffer
constexpr uint32_t kIsiEntryHead = 12;
constexpr uint32_t kIsiEntryArea = 500;       // bytes of a tree sector that hold entries
constexpr uint32_t kIsiDdrMax = 126;          // DRNs per DDR sector
constexpr uint32_t kIsiStackDepth = 18;       // path stack: sectors above the work sector
constexpr uint32_t kIsiNone = 0xFFFFFFFF;     // -1 in DDRSector, FreeSector and links
constexpr uint32_t kIsiFreeMarker = 0xFEFEFEFE;
constexpr uint8_t kIsiDdrMark1 = 0xF9, kIsiDdrMark2 = 0xFD;
constexpr uint16_t kIsiVersion = 0xFC03;
constexpr uint16_t kIsiVersionOther = 0x03FC;
// Tags of the 87 header as read in native order.
constexpr uint16_t kIsi87Tag = 0xFD02, kIsi87TagOther = 0x02FD;
constexpr uint16_t kIsi87TagLf = 0xFE01, kIsi87TagLfOther = 0x01FE;
// LFAs by which the root and the newest DDR sector are addressed.
constexpr uint32_t kIsiRootTagSector = 2, kIsiDdrTagSector = 3;
constexpr uint32_t kIsiRootTagByte = 1024, kIsiDdrTagByte = 1536;
constexpr uint32_t kIsiRootTag87 = 512, kIsiDdrTag87 = 1024;
// Byte positions of the root and DDR sector.
constexpr uint32_t kIsiRootPos = 1024, kIsiDdrPos = 1536;
constexpr uint32_t kIsiRootPos87 = 512, kIsiDdrPos87 = 1024;

// Flag1
constexpr uint8_t kIsiF1Fold = 0x01, kIsiF1Variable = 0x02, kIsiF1NoDup = 0x04,
                  kIsiF1Compressed = 0x08, kIsiF1Binary = 0x10, kIsiF1Append = 0x20,
                  kIsiF1EorMask = 0xC0;
constexpr int kIsiF1EorShift = 6;
// The three record forms written as whole characters (all set the append bit).
constexpr uint8_t kIsiF1FormCompressed = '*', kIsiF1FormVariable = '"', kIsiF1FormAtEnd = ' ';
// Flag2
constexpr uint8_t kIsiF2SectorMode = 0x01, kIsiF2SizeMask = 0x06, kIsiF2OsMask = 0x18,
                  kIsiF2Os2 = 0x10;
// Selection criterion kinds.
constexpr uint8_t kIsiCritEqual = 0x20, kIsiCritDiffer = 0x10;

// HeaderBuffer offsets.
namespace hdr {
constexpr size_t kSignature = 0, kVersion = 4, kFlag1 = 6, kFlag2 = 7, kTxtRecLen = 8,
                 kKeyLength = 10, kNextSeqDRN = 12, kDDRSector = 16, kRootSector = 20,
                 kFreeSector = 24, kFirstMapSector = 28, kSpinCntr = 32, kEndLFA = 36,
                 kReserved40 = 40, kRecordCount = 44, kDeletedCount = 48, kCriteria = 64,
                 kKeySegments = 112, kDataName = 240, kCommand = 496;
constexpr uint32_t kCriteriaCount = 10, kSegmentCount = 32;
constexpr uint32_t kDataNameMax = 255, kCommandMax = 527;
}  // namespace hdr

// 87 header offsets.
namespace hdr87 {
constexpr size_t kDataName = 0, kTxtRecLen = 48, kKeyLength = 50, kTag = 52, kFlag1 = 54,
                 kFlag2 = 55, kWords = 56, kSpinCntr = 76, kCriteria = 80, kEndLFA = 120,
                 kReserved = 124, kCommand = 128, kKeySegments = 384;
constexpr uint32_t kDataNameMax = 47, kCommandMax = 255;
constexpr uint32_t kSegmentsRead = 31, kSegmentsWritten = 32;
}  // namespace hdr87

// Tree sector, entry, DDR and free sector offsets.
namespace sec {
constexpr size_t kCount = 500, kLevel = 506, kLGmax = 508;
constexpr size_t kEntDrn = 0, kEntLess = 4, kEntDupId = 8, kEntRecLen = 10, kEntKey = 12;
constexpr size_t kDdrLink = 504, kDdrCount = 508, kDdrMark1 = 510, kDdrMark2 = 511;
constexpr size_t kFreeLink = 0, kFreeMarker = 4;
}  // namespace sec

// Native-order loads and stores at a byte offset.
inline uint16_t Ld16(const uint8_t* p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline uint32_t Ld32(const uint8_t* p) { uint32_t v; memcpy(&v, p, 4); return v; }
inline void St16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
inline void St32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void Swap16At(uint8_t* p) { St16(p, __builtin_bswap16(Ld16(p))); }
inline void Swap32At(uint8_t* p) { St32(p, __builtin_bswap32(Ld32(p))); }

// Entry size and entries per sector of a key length.
constexpr uint16_t IsiTotalKey(uint32_t keyLength) {
  return static_cast<uint16_t>((keyLength + 15) & ~3u);
}
constexpr uint16_t IsiKeysPerSector(uint32_t cbTotalKey) {
  return cbTotalKey ? static_cast<uint16_t>(kIsiEntryArea / cbTotalKey) : 0;
}

// A HeaderBuffer in native order.
struct IsiHeader {
  uint8_t* p;
  bool HasSignature() const { return memcmp(p, "VISI", 4) == 0; }
  uint16_t Version() const { return Ld16(p + hdr::kVersion); }
  uint8_t Flag1() const { return p[hdr::kFlag1]; }
  uint8_t Flag2() const { return p[hdr::kFlag2]; }
  uint16_t TxtRecLen() const { return Ld16(p + hdr::kTxtRecLen); }
  uint16_t KeyLength() const { return Ld16(p + hdr::kKeyLength); }
  uint32_t NextSeqDRN() const { return Ld32(p + hdr::kNextSeqDRN); }
  uint32_t DDRSector() const { return Ld32(p + hdr::kDDRSector); }
  uint32_t RootSector() const { return Ld32(p + hdr::kRootSector); }
  uint32_t FreeSector() const { return Ld32(p + hdr::kFreeSector); }
  uint32_t FirstMapSector() const { return Ld32(p + hdr::kFirstMapSector); }
  uint32_t SpinCntr() const { return Ld32(p + hdr::kSpinCntr); }
  uint32_t EndLFA() const { return Ld32(p + hdr::kEndLFA); }
  uint32_t RecordCount() const { return Ld32(p + hdr::kRecordCount); }
  uint32_t DeletedCount() const { return Ld32(p + hdr::kDeletedCount); }
  void SetVersion(uint16_t v) { St16(p + hdr::kVersion, v); }
  void SetFlag1(uint8_t v) { p[hdr::kFlag1] = v; }
  void SetFlag2(uint8_t v) { p[hdr::kFlag2] = v; }
  void SetTxtRecLen(uint16_t v) { St16(p + hdr::kTxtRecLen, v); }
  void SetKeyLength(uint16_t v) { St16(p + hdr::kKeyLength, v); }
  void SetNextSeqDRN(uint32_t v) { St32(p + hdr::kNextSeqDRN, v); }
  void SetDDRSector(uint32_t v) { St32(p + hdr::kDDRSector, v); }
  void SetRootSector(uint32_t v) { St32(p + hdr::kRootSector, v); }
  void SetFreeSector(uint32_t v) { St32(p + hdr::kFreeSector, v); }
  void SetSpinCntr(uint32_t v) { St32(p + hdr::kSpinCntr, v); }
  void SetEndLFA(uint32_t v) { St32(p + hdr::kEndLFA, v); }
  void SetRecordCount(uint32_t v) { St32(p + hdr::kRecordCount, v); }
  void SetDeletedCount(uint32_t v) { St32(p + hdr::kDeletedCount, v); }
  // Selection criterion i (0..9).
  uint16_t CritPos(uint32_t i) const { return Ld16(p + hdr::kCriteria + 4 * i); }
  uint8_t CritKind(uint32_t i) const { return p[hdr::kCriteria + 4 * i + 2]; }
  uint8_t CritChar(uint32_t i) const { return p[hdr::kCriteria + 4 * i + 3]; }
  void SetCrit(uint32_t i, uint16_t pos, uint8_t kind, uint8_t ch) {
    uint8_t* e = p + hdr::kCriteria + 4 * i;
    St16(e, pos);
    e[2] = kind;
    e[3] = ch;
  }
  // Key segment i (0..31).
  uint16_t SegStart(uint32_t i) const { return Ld16(p + hdr::kKeySegments + 4 * i); }
  uint16_t SegLength(uint32_t i) const { return Ld16(p + hdr::kKeySegments + 4 * i + 2); }
  void SetSeg(uint32_t i, uint16_t start, uint16_t length) {
    St16(p + hdr::kKeySegments + 4 * i, start);
    St16(p + hdr::kKeySegments + 4 * i + 2, length);
  }
  // Number of segments before the first of length 0.
  uint32_t SegCount() const;
  char* DataName() const { return reinterpret_cast<char*>(p + hdr::kDataName); }
  char* Command() const { return reinterpret_cast<char*>(p + hdr::kCommand); }
};

// A tree entry in native order.
struct IsiEntry {
  uint8_t* p;
  uint32_t Drn() const { return Ld32(p + sec::kEntDrn); }
  uint32_t LessThan() const { return Ld32(p + sec::kEntLess); }
  uint16_t DupId() const { return Ld16(p + sec::kEntDupId); }
  uint16_t RecLen() const { return Ld16(p + sec::kEntRecLen); }
  uint8_t* Key() const { return p + sec::kEntKey; }
  void SetDrn(uint32_t v) { St32(p + sec::kEntDrn, v); }
  void SetLessThan(uint32_t v) { St32(p + sec::kEntLess, v); }
  void SetDupId(uint16_t v) { St16(p + sec::kEntDupId, v); }
  void SetRecLen(uint16_t v) { St16(p + sec::kEntRecLen, v); }
};

// A tree sector in native order.
struct IsiTree {
  uint8_t* p;
  uint8_t Count() const { return p[sec::kCount]; }
  uint16_t Level() const { return Ld16(p + sec::kLevel); }
  uint32_t LGmax() const { return Ld32(p + sec::kLGmax); }
  void SetCount(uint8_t v) { p[sec::kCount] = v; }
  void SetLevel(uint16_t v) { St16(p + sec::kLevel, v); }
  void SetLGmax(uint32_t v) { St32(p + sec::kLGmax, v); }
  // Entry i (0-based) for entries of cbTotalKey bytes.
  uint8_t* EntryPtr(uint32_t i, uint32_t cbTotalKey) const { return p + i * cbTotalKey; }
  IsiEntry Entry(uint32_t i, uint32_t cbTotalKey) const { return IsiEntry{EntryPtr(i, cbTotalKey)}; }
};

// A DDR sector in native order. Entry access is bounded by the 126 slots.
struct IsiDdr {
  uint8_t* p;
  uint16_t Count() const { return Ld16(p + sec::kDdrCount); }
  uint32_t Link() const { return Ld32(p + sec::kDdrLink); }
  uint32_t Drn(uint32_t i) const { return i < kIsiDdrMax ? Ld32(p + 4 * i) : 0; }
  bool MarkersOk() const {
    return p[sec::kDdrMark1] == kIsiDdrMark1 && p[sec::kDdrMark2] == kIsiDdrMark2;
  }
  bool CountOk() const { return Count() >= 1 && Count() <= kIsiDdrMax; }
  void SetCount(uint16_t v) { St16(p + sec::kDdrCount, v); }
  void SetLink(uint32_t v) { St32(p + sec::kDdrLink, v); }
  void SetDrn(uint32_t i, uint32_t v) { if (i < kIsiDdrMax) St32(p + 4 * i, v); }
  void SetMarkers() { p[sec::kDdrMark1] = kIsiDdrMark1; p[sec::kDdrMark2] = kIsiDdrMark2; }
};

// A free sector in native order.
struct IsiFree {
  uint8_t* p;
  uint32_t Link() const { return Ld32(p + sec::kFreeLink); }
  uint32_t Marker() const { return Ld32(p + sec::kFreeMarker); }
  // Makes the sector a member of the free chain; other bytes stay as they are.
  void Make(uint32_t link) {
    St32(p + sec::kFreeLink, link);
    St32(p + sec::kFreeMarker, kIsiFreeMarker);
    p[sec::kCount] = 0;
  }
};

// Byte order of a file as its header or 87 tag shows it.
enum class IsiOrder : uint8_t { Native, Other, NotIndex };
IsiOrder IsiVersionOrder(uint16_t version);
IsiOrder Isi87TagOrder(uint16_t tag);
// True for the two tags that force the end-of-record type LF.
bool Isi87TagForcesLf(uint16_t tag);

// What a new index looks like when it is prepared.
struct IsiNewIndex {
  uint8_t flag1;            // record form, fold, NoDupKey and EOR bits
  uint8_t flag2;            // sector mode, OS type
  uint16_t txtRecLen;
  uint16_t keyLength;
  bool layout87;            // 87 files are always in byte mode
};
// Lays out a fresh control area (2048 bytes: header, empty root, empty DDR
// copy). Segments, criteria, names and the command text are filled by the
// caller afterwards.
void IsiInitControl(uint8_t* control, const IsiNewIndex& spec);

// Checks what the engine relies on in a native-order header before it trusts
// it: key length within the key buffer, a 512-byte sector-size code and both
// texts terminated. 0, or -0x60 with the host error number 90 and the
// extended error text "HdrErr:<what>".
int32_t IsiCheckHeader(const uint8_t* header);

// Tree-sector check that every read applies before the entries are used: the
// count may not exceed cKeysPerSector. 0, or the verify code 10.
int32_t IsiCheckTreeCount(const uint8_t* sector, uint32_t cKeysPerSector);

// Translation of a free sector (its link; the marker reads alike in both orders).
void XlatIsiFree(uint8_t* sector);

// 87 layout. Converts `bytes` read from the start of an 87 file into the
// descriptor's current-layout header, and its root and DDR copies when the
// read covered them; marks the descriptor as 87 and translates the copies
// when it already knows the file to be of the other order.
void IsiConvertFrom87(IsiDescriptor* d, const uint8_t* src, uint32_t bytes);
// Converts a current-layout header (in file order) into a 512-byte 87 header.
void IsiHeaderTo87(const uint8_t* header, uint8_t* out);

}  // namespace zad

extern "C" {
// Translations between the two byte orders, in place; each returns 0.
uint32_t XlatIsiHeader(IsiDescriptor* d, void* header);
uint32_t XlatIsiTree(IsiDescriptor* d, void* sector);
uint32_t XlatIsiDDR(IsiDescriptor* d, void* sector);
}
