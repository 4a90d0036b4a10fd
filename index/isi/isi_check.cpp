// The invariant checker of an ISI index.
#include "index/isi/isi_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "index/isi/isi_btree.h"

namespace zad {

namespace {

// Checks an index by one in-order walk of the tree, followed by the free chain, the list of
// deleted records and a sweep over the file's sectors. Sector recurses and hands entries to Entry
// in key order, so each key need only be compared with the one before it, even across sectors. The
// order of the passes matters: the tree walk fills the set of keyed DRNs that the deleted list is
// tested against, and the sweep needs the sectors noted by all three walks. The first broken rule
// stops the check and its text is the result.
struct Walk {
  IsiDescriptor* d;
  IsiDrnProbe probe;
  void* context;
  IsiCheckStats st;
  std::set<uint32_t> seen;  // every sector met, of any kind
  std::set<uint32_t> keyed;  // DRNs of the tree
  std::vector<uint8_t> lastKey;
  bool haveLast = false;
  uint16_t lastDid = 0;
  std::string why;

  // Returns false so that a caller can return the call itself; the first reason is kept.
  bool Fail(const std::string& s) {
    if (why.empty()) why = s;
    return false;
  }
  std::string Lfa(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
  }

  bool Entry(const uint8_t* e) {
    const unsigned kb = d->cbKey;
    const uint8_t* k = EntKey(e);
    if (haveLast) {
      int c = scomp(lastKey.data(), k, kb);
      if (c > 0) return Fail("keys out of order at DRN " + Lfa(EntDrn(e)));
      if (c == 0 && (d->flags1 & kId1NoDupKey)) return Fail("equal keys where duplicates are refused");
      // Numbers of equal keys must rise but may have gaps: 0, 2, 5 passes, 0, 2, 2 fails.
      if (c == 0 && EntDid(e) <= lastDid) return Fail("equal keys not numbered upwards at DRN " + Lfa(EntDrn(e)));
      if (c != 0 && EntDid(e) != 0) return Fail("first of equal keys not numbered 0 at DRN " + Lfa(EntDrn(e)));
    } else if (EntDid(e) != 0) {
      return Fail("first key not numbered 0");
    }
    lastKey.assign(k, k + kb);
    haveLast = true;
    lastDid = EntDid(e);
    ++st.keys;
    keyed.insert(EntDrn(e));
    if (probe && !probe(context, EntDrn(e), k, static_cast<uint16_t>(kb)))
      return Fail("DRN " + Lfa(EntDrn(e)) + " names no live record with its key");
    return true;
  }

  // A parentLevel of -1 marks the root. The sector is read into a local buffer, so a parent's
  // entries survive the recursion into its children.
  bool Sector(uint32_t lfa, int parentLevel, unsigned depth) {
    if (depth > kIsiMaxPath + 1) return Fail("tree deeper than the path stack");
    if (!seen.insert(lfa).second) return Fail("sector " + Lfa(lfa) + " reached twice");
    uint8_t s[kIsiSector];
    if (ReadSectorTo(d, lfa, s) != 0) return Fail("sector " + Lfa(lfa) + " unreadable");
    ++st.treeSectors;
    const unsigned n = SecCount(s);
    const int level = SecLevel(s);
    if (n > d->cKeysPerSector) return Fail("sector " + Lfa(lfa) + " over-full");
    // Levels must fall but may skip: a child of level 1 under a parent of level 3 passes.
    if (parentLevel >= 0 && level >= parentLevel)
      return Fail("sector " + Lfa(lfa) + " not below its parent's level");
    if (parentLevel >= 0 && n == 0) return Fail("empty sector " + Lfa(lfa) + " below the root");
    if (parentLevel < 0 && n == 0 && SecLGmax(s) != 0) return Fail("empty root with a child");
    for (unsigned i = 0; i < n; ++i) {
      const uint8_t* e = EntryAt(d, s, i);
      // The child holding the lesser keys is walked before the entry itself, and the SecLGmax
      // child after the last entry, which gives ascending order.
      if (EntLess(e) && !Sector(EntLess(e), level, depth + 1)) return false;
      if (!Entry(e)) return false;
    }
    if (SecLGmax(s) && !Sector(SecLGmax(s), level, depth + 1)) return false;
    return true;
  }

  bool FreeChain() {
    uint32_t lfa = HdrGet(d, hdr::kFreeSector);
    while (lfa != kIsiNone) {
      // The insert fails for a tree sector as well as for one met earlier in this chain, so a
      // looped chain ends here.
      if (!seen.insert(lfa).second) return Fail("free sector " + Lfa(lfa) + " also in use or looped");
      uint8_t s[kIsiSector];
      if (ReadExtraSector(d, lfa, kIsiExtraFree) != 0) return Fail("free sector " + Lfa(lfa) + " unreadable");
      memcpy(s, d->extra, sizeof s);
      if (Ld32(s + 4) != kIsiFreeMarker) return Fail("free sector " + Lfa(lfa) + " lacks its marker");
      ++st.freeSectors;
      lfa = Ld32(s);
    }
    return true;
  }

  bool DdrChain() {
    uint32_t lfa = HdrGet(d, hdr::kDDRSector);
    if (lfa != kIsiNone && lfa != d->ddrTag) return Fail("DDRSector is neither -1 nor the DDR tag");
    while (lfa != kIsiNone) {
      const uint8_t* s = d->ddr;
      uint8_t buf[kIsiSector];
      // The sector at ddrTag is taken from the descriptor's copy. It lies in the control area, so
      // it is neither counted in ddrSectors nor noted as seen.
      if (lfa != d->ddrTag) {
        if (!seen.insert(lfa).second) return Fail("DDR sector " + Lfa(lfa) + " also in use or looped");
        if (ReadExtraSector(d, lfa, kIsiExtraDdr) != 0) return Fail("DDR sector " + Lfa(lfa) + " unreadable");
        memcpy(buf, d->extra, sizeof buf);
        s = buf;
        ++st.ddrSectors;
      }
      const unsigned n = Ld16(s + sec::kDdrCount);
      if (n < 1 || n > kIsiDdrMax) return Fail("DDR sector " + Lfa(lfa) + " holds " + std::to_string(n));
      if (s[sec::kDdrMark1] != 0xF9 || s[sec::kDdrMark2] != 0xFD) return Fail("DDR sector " + Lfa(lfa) + " lacks its marks");
      for (unsigned i = 0; i < n; ++i) {
        uint32_t drn = Ld32(s + 4 * i);
        if (drn >= HdrGet(d, hdr::kNextSeqDRN)) return Fail("listed DRN " + Lfa(drn) + " not below NextSeqDRN");
        if (keyed.count(drn)) return Fail("listed DRN " + Lfa(drn) + " still keyed");
        ++st.ddrEntries;
      }
      lfa = Ld32(s + sec::kDdrLink);
    }
    return true;
  }

  bool Accounted() {
    off_t end = lseek(d->handle, 0, SEEK_END);
    if (end < 0) return true;
    const uint64_t control = (d->flags3 & kId3Old87) ? 1536 : 2048;
    // Starts behind the control area and ignores a torn tail shorter than a sector. Position 2048
    // is LFA 4 in sector mode and 2048 in byte mode.
    for (uint64_t pos = control; pos + kIsiSector <= static_cast<uint64_t>(end); pos += kIsiSector) {
      uint32_t lfa = IsiSectorMode(d) ? static_cast<uint32_t>(pos / kIsiSector) : static_cast<uint32_t>(pos);
      if (!seen.count(lfa)) return Fail("sector " + Lfa(lfa) + " belongs to nothing");
    }
    return true;
  }
};

}  // namespace

std::string IsiCheck(IsiDescriptor* d, IsiDrnProbe probe, void* context, IsiCheckStats* stats) {
  Walk w{d, probe, context, {}, {}, {}, {}, false, 0, {}};
  w.st.rootLevel = SecLevel(d->root);
  if (w.st.rootLevel > kIsiMaxRootLevel) w.Fail("root level above the limit");
  if (w.why.empty() && w.Sector(d->rootTag, -1, 0)) {
    if (w.st.keys != HdrGet(d, hdr::kRecordCount))
      w.Fail("RecordCount " + std::to_string(HdrGet(d, hdr::kRecordCount)) + " but " +
             std::to_string(w.st.keys) + " keys");
    if (w.why.empty() && w.FreeChain() && w.DdrChain()) w.Accounted();
  }
  // Filled on failure too, with the counts reached when the check stopped.
  if (stats) *stats = w.st;
  return w.why;
}

}  // namespace zad
