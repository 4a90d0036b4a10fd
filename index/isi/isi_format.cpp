// ISI index file layout: byte-order detection, fresh control areas, the header
// checks, the byte-order translations and the conversions to and from the 87
// layout. The offsets themselves are in isi_format.h.
#include "index/isi/isi_format.h"

#include <algorithm>
#include <cstdio>

#include "core/prologue.h"
#include "index/isi/isi_desc.h"

namespace zad {

uint32_t IsiHeader::SegCount() const {
  uint32_t n = 0;
  while (n < hdr::kSegmentCount && SegLength(n) != 0) ++n;
  return n;
}

IsiOrder IsiVersionOrder(uint16_t version) {
  if (version == kIsiVersion) return IsiOrder::Native;
  if (version == kIsiVersionOther) return IsiOrder::Other;
  return IsiOrder::NotIndex;
}

IsiOrder Isi87TagOrder(uint16_t tag) {
  if (tag == kIsi87Tag || tag == kIsi87TagLf) return IsiOrder::Native;
  if (tag == kIsi87TagOther || tag == kIsi87TagLfOther) return IsiOrder::Other;
  return IsiOrder::NotIndex;
}

bool Isi87TagForcesLf(uint16_t tag) { return tag == kIsi87TagLf || tag == kIsi87TagLfOther; }

void IsiInitControl(uint8_t* control, const IsiNewIndex& spec) {
  memset(control, 0, kIsiControlSize);
  IsiHeader h{control};
  memcpy(control + hdr::kSignature, "VISI", 4);
  h.SetVersion(kIsiVersion);
  bool sectorMode = !spec.layout87 && (spec.flag2 & kIsiF2SectorMode);
  h.SetFlag1(spec.flag1);
  h.SetFlag2(spec.layout87 ? static_cast<uint8_t>(spec.flag2 & ~kIsiF2SectorMode) : spec.flag2);
  h.SetTxtRecLen(spec.txtRecLen);
  h.SetKeyLength(spec.keyLength);
  h.SetDDRSector(kIsiNone);
  h.SetFreeSector(kIsiNone);
  h.SetRootSector(sectorMode ? kIsiRootTagSector : spec.layout87 ? kIsiRootTag87 : kIsiRootTagByte);
}

namespace {

int32_t HeaderFault(const char* what) {
  if (pGlobalFhData) snprintf(pGlobalFhData->extErrorText, sizeof pGlobalFhData->extErrorText,
                              "HdrErr:%s", what);
  SetErrCell(90);
  return -0x60;
}

}  // namespace

int32_t IsiCheckHeader(const uint8_t* header) {
  IsiHeader h{const_cast<uint8_t*>(header)};
  if (h.KeyLength() > kIsiMaxKey) return HeaderFault("KeyLength");
  if (h.Flag2() & kIsiF2SizeMask) return HeaderFault("SectorSize");
  // Key segments and selection criteria are not bounded here: the INDEX
  // utility stores key columns beyond the record length (short records give
  // blanks there) and a descending range as a negative 16-bit length, and
  // such files open and read. Whoever builds a key or tests a criterion
  // bounds itself by the record and the key buffer.
  if (memchr(header + hdr::kDataName, 0, hdr::kDataNameMax + 1) == nullptr ||
      memchr(header + hdr::kCommand, 0, hdr::kCommandMax + 1) == nullptr)
    return HeaderFault("Text");
  return 0;
}

int32_t IsiCheckTreeCount(const uint8_t* sector, uint32_t cKeysPerSector) {
  return sector[sec::kCount] > cKeysPerSector ? 10 : 0;
}

void XlatIsiFree(uint8_t* sector) { Swap32At(sector + sec::kFreeLink); }

void IsiConvertFrom87(IsiDescriptor* d, const uint8_t* src, uint32_t bytes) {
  uint8_t* h = d->header;
  memset(h, 0, kIsiHeaderSize);
  IsiHeader hv{h};
  uint16_t tag = Ld16(src + hdr87::kTag);
  memcpy(h + hdr::kSignature, "VISI", 4);
  hv.SetVersion(Isi87TagOrder(tag) == IsiOrder::Other ? kIsiVersionOther : kIsiVersion);
  uint8_t flag1 = src[hdr87::kFlag1];
  if (Isi87TagForcesLf(tag))
    flag1 = static_cast<uint8_t>((flag1 & 0x3F) | (kEorLF << kIsiF1EorShift));
  h[hdr::kFlag1] = flag1;
  h[hdr::kFlag2] = src[hdr87::kFlag2];
  // Fields are copied as bytes: they stay in the file's order until the
  // translation below (or the open's) makes them native.
  memcpy(h + hdr::kTxtRecLen, src + hdr87::kTxtRecLen, 2);
  memcpy(h + hdr::kKeyLength, src + hdr87::kKeyLength, 2);
  memcpy(h + hdr::kNextSeqDRN, src + hdr87::kWords, 24);
  memcpy(h + hdr::kEndLFA, src + hdr87::kEndLFA, 4);
  memcpy(h + hdr::kReserved40, src + hdr87::kReserved, 4);
  memcpy(h + hdr::kCriteria, src + hdr87::kCriteria, 4 * hdr::kCriteriaCount);
  memcpy(h + hdr::kKeySegments, src + hdr87::kKeySegments, 4 * hdr87::kSegmentsRead);
  memcpy(h + hdr::kDataName, src + hdr87::kDataName, hdr87::kDataNameMax);
  memcpy(h + hdr::kCommand, src + hdr87::kCommand, hdr87::kCommandMax);
  bool rootRead = bytes > kIsiRootPos87, ddrRead = bytes > kIsiDdrPos87;
  // A read that ends inside the root or DDR sector copies what it has.
  if (rootRead) {
    uint32_t n = std::min<uint32_t>(bytes - kIsiRootPos87, kIsiSector);
    memcpy(d->root, src + kIsiRootPos87, n);
  }
  if (ddrRead) {
    uint32_t n = std::min<uint32_t>(bytes - kIsiDdrPos87, kIsiSector);
    memcpy(d->ddr, src + kIsiDdrPos87, n);
  }
  if (IsiOtherOrder(d)) {
    XlatIsiHeader(d, h);
    if (rootRead) XlatIsiTree(d, d->root);
    if (ddrRead) XlatIsiDDR(d, d->ddr);
  }
  d->flags3 |= kId3Old87;
}

void IsiHeaderTo87(const uint8_t* header, uint8_t* out) {
  memset(out, 0, kIsi87HeaderSize);
  uint16_t version = Ld16(header + hdr::kVersion);
  St16(out + hdr87::kTag, version == kIsiVersion ? kIsi87Tag : kIsi87TagOther);
  memcpy(out + hdr87::kDataName, header + hdr::kDataName, hdr87::kDataNameMax);
  memcpy(out + hdr87::kTxtRecLen, header + hdr::kTxtRecLen, 2);
  memcpy(out + hdr87::kKeyLength, header + hdr::kKeyLength, 2);
  out[hdr87::kFlag1] = header[hdr::kFlag1];
  out[hdr87::kFlag2] = header[hdr::kFlag2];
  memcpy(out + hdr87::kWords, header + hdr::kNextSeqDRN, 24);
  memcpy(out + hdr87::kCriteria, header + hdr::kCriteria, 4 * hdr::kCriteriaCount);
  memcpy(out + hdr87::kEndLFA, header + hdr::kEndLFA, 4);
  memcpy(out + hdr87::kReserved, header + hdr::kReserved40, 4);
  memcpy(out + hdr87::kCommand, header + hdr::kCommand, hdr87::kCommandMax);
  memcpy(out + hdr87::kKeySegments, header + hdr::kKeySegments, 4 * hdr87::kSegmentsWritten);
}

}  // namespace zad

using namespace zad;

extern "C" {

uint32_t XlatIsiHeader(IsiDescriptor*, void* header) {
  auto* h = static_cast<uint8_t*>(header);
  Swap16At(h + hdr::kTxtRecLen);
  Swap16At(h + hdr::kKeyLength);
  for (size_t off = hdr::kNextSeqDRN; off <= hdr::kDeletedCount; off += 4) Swap32At(h + off);
  for (uint32_t i = 0; i < hdr::kCriteriaCount; ++i) Swap16At(h + hdr::kCriteria + 4 * i);
  for (uint32_t i = 0; i < hdr::kSegmentCount; ++i) {
    uint8_t* seg = h + hdr::kKeySegments + 4 * i;
    if (Ld16(seg + 2) == 0) break;  // a zero length reads alike in both orders
    Swap16At(seg);
    Swap16At(seg + 2);
  }
  return 0;
}

uint32_t XlatIsiTree(IsiDescriptor* d, void* sector) {
  auto* s = static_cast<uint8_t*>(sector);
  Swap32At(s + sec::kLGmax);
  Swap16At(s + sec::kLevel);
  uint32_t size = d ? d->cbTotalKey : 0;
  if (size < kIsiEntryHead) return 0;
  // A count byte beyond the sector's room translates only the entries that fit.
  uint32_t n = std::min<uint32_t>(s[sec::kCount], kIsiEntryArea / size);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* e = s + i * size;
    Swap32At(e + sec::kEntDrn);
    Swap32At(e + sec::kEntLess);
    Swap16At(e + sec::kEntDupId);
    Swap16At(e + sec::kEntRecLen);
  }
  return 0;
}

uint32_t XlatIsiDDR(IsiDescriptor* d, void* sector) {
  if (d && d->header && IsiHeader{d->header}.DDRSector() == kIsiNone) return 0;
  auto* s = static_cast<uint8_t*>(sector);
  uint16_t raw = Ld16(s + sec::kDdrCount);
  uint16_t swapped = __builtin_bswap16(raw);
  // Valid counts are 1..126, so exactly one reading of the field fits a byte.
  uint16_t count = raw <= 255 ? raw : swapped;
  Swap32At(s + sec::kDdrLink);
  Swap16At(s + sec::kDdrCount);
  if (count >= 1 && count <= kIsiDdrMax)
    for (uint32_t i = 0; i < count; ++i) Swap32At(s + 4 * i);
  return 0;
}

}  // extern "C"
