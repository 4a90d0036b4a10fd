// Changes of the ISI B-tree: insert with splits that grow the tree at the
// root (which keeps its place), delete with the successor taking an inner
// key's place and emptied sectors freed, compaction of a tree grown too deep,
// and the wrappers that keep the header counters and flush for other
// processes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fcb.h"
#include "core/prologue.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_sector.h"

// The INDEX utility's entry: a tree grown too deep is compacted by it in
// this process. The reference is a plain one, so that every link of the
// library (static ones too) brings the compaction in.
extern "C" int32_t FhSortIndex(int32_t argc, char** argv, char* command, const char* manager,
                               FILE* log, int32_t isSort);

using namespace zad;

namespace {

constexpr unsigned kMaxEntry = 12 + 156;

// Makes room at index1 (1-based) and puts Prev there with the next duplicate
// number; the new entry takes over the left child of the entry it displaced
// (or the sector's LGmax when it is the last) and hands Prev's child on.
void InsertEntry(IsiDescriptor* d, uint8_t* s, unsigned index1) {
  const unsigned n = SecCount(s);
  const unsigned i0 = index1 - 1;
  const unsigned cb = d->cbTotalKey;
  const unsigned moved = n - i0;
  memmove(EntryAt(d, s, i0 + 1), EntryAt(d, s, i0), static_cast<size_t>(moved) * cb);
  uint8_t* e = EntryAt(d, s, i0);
  PrevToEntry(d, e);
  SetEntDid(e, static_cast<uint16_t>(d->Prev.duplicatID + 1));
  if (i0 < n) {
    uint8_t* displaced = EntryAt(d, s, i0 + 1);
    SetEntLess(e, EntLess(displaced));
    SetEntLess(displaced, d->Prev.qLessThanSector);
  } else {
    SetEntLess(e, SecLGmax(s));
    SetSecLGmax(s, d->Prev.qLessThanSector);
  }
  SetSecCount(s, n + 1);
}

// Removes the entry at index1 of the work sector. Unless keepChild, its left
// child goes to the entry that takes its place (LGmax when it was the last).
void RemoveEntry(IsiDescriptor* d, unsigned index1, bool keepChild) {
  uint8_t* s = d->work;
  const unsigned n = SecCount(s);
  const unsigned i0 = index1 - 1;
  const uint32_t lt = EntLess(EntryAt(d, s, i0));
  memmove(EntryAt(d, s, i0), EntryAt(d, s, i0 + 1),
          static_cast<size_t>(n - i0 - 1) * d->cbTotalKey);
  SetSecCount(s, n - 1);
  if (!keepChild) {
    if (i0 < n - 1) SetEntLess(EntryAt(d, s, i0), lt);
    else SetSecLGmax(s, lt);
  }
}

uint16_t RootLevel(const IsiDescriptor* d) { return SecLevel(d->root); }

bool AnyDirty(const IsiDescriptor* d) {
  return (d->flags1 & (kId1HeaderDirty | kId1RootDirty | kId1DdrDirty)) != 0;
}

// Other processes read the control area right after this statement.
bool FlushNeeded(const FCB* f, const IsiDescriptor* d) {
  if (f == nullptr) return false;
  if (f->flagsG & kFgInTrans) return true;
  return (f->mode & kModeShare) && !(f->flagsA & kFaFilepi) && AnyDirty(d);
}

void CountKey(IsiDescriptor* d, int32_t recordDelta, int32_t deletedDelta) {
  HdrSet(d, hdr::kRecordCount, HdrGet(d, hdr::kRecordCount) + static_cast<uint32_t>(recordDelta));
  HdrSet(d, hdr::kDeletedCount, HdrGet(d, hdr::kDeletedCount) + static_cast<uint32_t>(deletedDelta));
  HdrSet(d, hdr::kSpinCntr, HdrGet(d, hdr::kSpinCntr) + 1);
  d->qSpinCntr = HdrGet(d, hdr::kSpinCntr);
}

int32_t FlushAfter(FCB* f, IsiDescriptor* d, int32_t r) {
  if (FlushNeeded(f, d)) {
    int32_t fr = IsamFlush(d);
    if (r == 0) r = fr;
  }
  return r;
}

// A change on a tree a read found damaged would bury the damage under new
// keys: it is refused until the file changed or is opened again.
int32_t RefuseDamaged(IsiDescriptor* d, const char* who) {
  IsiLogOpen(d, kIsiLogDump, "%s: (I37 Subcode %d)\r\n  Tree damaged\r\n", who, kIsiSubBound);
  IsiSetExtError("DAMAGED:%08Xh", d->rootTag);
  SetErrCell(kIsiSubBound);
  return kIsiErrDamaged;
}

// The search for the insertion point passes all equal keys.
int32_t SearchInsertPoint(IsiDescriptor* d) {
  d->Prev.duplicatID = 0xFFFF;
  uint16_t len = 0;
  int32_t r = IsamReadKey(d, &len);
  if (r == kIsiDuplicate) {
    if (d->flags1 & kId1NoDupKey) return kIsiDuplicate;
    return 0;
  }
  if (r == kIsiNoKey) return 0;
  if (r != kIsiTooDeep) IsiLog(d, "IsamWrite: (Function.1.)\r\n");
  return r;
}

}  // namespace

extern "C" {

int32_t IsamKeyInsert(IsiDescriptor* d, int32_t mode) {
  uint32_t drn;
  if (mode == kInsAllocate) {
    drn = AllocateDRN(d);
    if (IsiAllocFailed(drn)) return static_cast<int32_t>(drn);
    d->Prev.qDataRecordNo = drn;
  } else {
    drn = d->Prev.qDataRecordNo;
    if (drn >= d->nextSeqDRN) {
      d->nextSeqDRN = drn;
      HdrSet(d, hdr::kNextSeqDRN, IsiSectorMode(d) ? drn + 1 : drn + d->Prev.cRecordLength);
    }
  }
  uint8_t newKey[sizeof d->Prev.key];
  memcpy(newKey, d->Prev.key, d->cbKey);
  const uint16_t newDid = static_cast<uint16_t>(d->Prev.duplicatID + 1);
  d->Prev.qLessThanSector = 0;
  unsigned splits = 0, pass = 0;
  uint8_t* w = d->work;
  // A split that keeps its sector for the left half would, written at once,
  // drop the right half's keys from the tree until the parent links the
  // right half. Such sectors are written after the level above them, so
  // that a writer killed in between leaves the keys reachable (and the
  // sector's keys beyond its parent's bound, which readers report).
  struct Held {
    uint32_t lfa;
    uint8_t sector[kIsiSector];
  };
  Held held[kIsiMaxPath + 1];
  unsigned nHeld = 0;
  for (;;) {
    if (SecCount(w) < d->cKeysPerSector) {
      InsertEntry(d, w, d->curIndex);
      int32_t r = WriteKeySector(d, d->qCurrentSector);
      if (r != 0) return r;
      break;
    }
    // Split the full work sector. With the new entry in place there are
    // n + 1 entries: those before the median form the left half (in the
    // work buffer), the median goes up, the rest form the right half (in the
    // extra buffer). The median is old entry h = n / 2, which leaves the
    // left half h entries and the right half h or h - 1 before the new entry
    // joins one of them; only with two entries per sector would that leave
    // a half empty, and there the middle of the three goes up instead.
    const uint16_t level = SecLevel(w);
    const bool atRoot = d->pStack == 0;
    const bool innerFirst = !atRoot && pass == 0 && level > 0;
    const uint16_t halfLevel = innerFirst ? static_cast<uint16_t>(level - 1) : level;
    const unsigned insAt = d->curIndex - 1u;
    ++splits;
    uint32_t left = d->qCurrentSector;
    if (atRoot || innerFirst) {
      left = AllocateSector(d);
      if (IsiAllocFailed(left)) return static_cast<int32_t>(left);
    }
    uint32_t right = AllocateSector(d);
    if (IsiAllocFailed(right)) return static_cast<int32_t>(right);
    const unsigned n = SecCount(w);
    const unsigned h = d->cKeysPerSector / 2u;
    const unsigned cb = d->cbTotalKey;
    uint8_t all[kIsiEntryArea + kMaxEntry];
    uint32_t links[256 + 2];
    memcpy(all, w, static_cast<size_t>(insAt) * cb);
    PrevToEntry(d, all + static_cast<size_t>(insAt) * cb);
    SetEntDid(all + static_cast<size_t>(insAt) * cb, static_cast<uint16_t>(d->Prev.duplicatID + 1));
    memcpy(all + static_cast<size_t>(insAt + 1) * cb, EntryAt(d, w, insAt),
           static_cast<size_t>(n - insAt) * cb);
    for (unsigned i = 0; i <= n; ++i) {
      uint32_t l = i < n ? EntLess(EntryAt(d, w, i)) : SecLGmax(w);
      links[i < insAt ? i : i + 1] = l;
    }
    links[insAt + 1] = d->Prev.qLessThanSector;
    links[insAt] = insAt < n ? EntLess(EntryAt(d, w, insAt)) : SecLGmax(w);
    unsigned m = insAt <= h ? h + 1 : h;
    if (n - m == 0) m = 1;
    uint8_t* x = d->extra;
    memcpy(x, w, kIsiSector);
    memcpy(x, all + static_cast<size_t>(m + 1) * cb, static_cast<size_t>(n - m) * cb);
    for (unsigned i = m + 1; i <= n; ++i) SetEntLess(EntryAt(d, x, i - m - 1), links[i]);
    SetSecCount(x, n - m);
    SetSecLevel(x, halfLevel);
    SetSecLGmax(x, links[n + 1]);
    memcpy(w, all, static_cast<size_t>(m) * cb);
    for (unsigned i = 0; i < m; ++i) SetEntLess(EntryAt(d, w, i), links[i]);
    SetSecCount(w, m);
    SetSecLevel(w, halfLevel);
    SetSecLGmax(w, links[m]);
    // The median goes up one level with the right half as its right child;
    // the insert there gives it back its own duplicate number.
    EntryToPrev(d, all + static_cast<size_t>(m) * cb);
    d->Prev.duplicatID = static_cast<uint16_t>(d->Prev.duplicatID - 1);
    d->Prev.qLessThanSector = right;
    int32_t r = WriteExtraSector(d, right);
    if (r == 0 && (atRoot || innerFirst)) r = WriteKeySector(d, left);  // a new sector
    if (r != 0) return r;
    if (!atRoot && !innerFirst) {
      if (nHeld == kIsiMaxPath + 1) return kIsiTooDeep;
      held[nHeld].lfa = left;
      memcpy(held[nHeld].sector, w, kIsiSector);
      ++nHeld;
    }
    if (atRoot) {
      SetSecCount(w, 0);
      SetSecLevel(w, static_cast<uint16_t>(level + 1));
      SetSecLGmax(w, left);
      d->qCurrentSector = d->rootTag;
      SetCurrent(d, 1);
      d->flags1 |= kId1HeaderDirty;
    } else if (innerFirst) {
      SetSecCount(w, 0);
      SetSecLevel(w, level);
      SetSecLGmax(w, left);
      SetCurrent(d, 1);
    } else {
      r = UtilFindLFAup1(d, 0, static_cast<uint16_t>(level + 1));
      if (r != 0) {
        IsiLog(d, "IsamKeyInsert: (Function.1.)\r\n");
        return r;
      }
    }
    ++pass;
  }
  if (nHeld != 0) {
    // The top of the change is in place first: for other processes the
    // root (kept in memory) goes to the file now, with the header that
    // allocated the new sectors. A file held alone writes them at its end.
    if ((d->flags1 & kId1RootDirty) && !(d->mode & kModeExclusive)) {
      int32_t r = IsamFlush(d);
      if (r != 0) return r;
    }
    while (nHeld != 0) {
      --nHeld;
      int32_t r = WriteKeySectorFrom(d, held[nHeld].lfa, held[nHeld].sector);
      if (r != 0) return r;
    }
  }
  d->flags1 &= static_cast<uint8_t>(~kId1PastSector);
  d->flags2 &= static_cast<uint8_t>(~(kId2NextReady | kId2BeforeFirst | kId2PastEnd));
  if (splits == 0) {
    EntryToPrev(d, d->curEntry);
    return 0;
  }
  // After splits the path to the new entry is found again: by its key and
  // its duplicate number, which no other entry of that key carries.
  memcpy(d->Prev.key, newKey, d->cbKey);
  d->Prev.duplicatID = newDid;
  d->Prev.qDataRecordNo = drn;
  int32_t r = IsamReadWithDID(d);
  if (r != 0) {
    IsiLog(d, "IsamKeyInsert: (Function.2.)\r\n");
    return r;
  }
  if ((d->flags2 & (kId2NextReady | kId2PastEnd)) || d->curIndex == 0 ||
      d->curIndex > SecCount(d->work))
    return kIsiNoKey;
  EntryToPrev(d, d->curEntry);
  return 0;
}

int32_t IsamCompact(IsiDescriptor* d) {
  int32_t r = IsamFlush(d);
  if (r != 0) {
    IsiLog(d, "IsamCompact: (Function.0.)\r\n");
    return r;
  }
  char command[600];
  snprintf(command, sizeof command, "%s -c=3", d->name ? d->name : "");
  if (FhSortIndex(0, nullptr, command, nullptr, nullptr, 0) != 0) {
    IsiLog(d, "IsamCompact: (Function.1.)\r\n");
    errno = 999;
    return kIsiTooDeep;
  }
  return IcheckOpen(d, 2048);
}

int32_t IsamWrite(IsiDescriptor* d, int32_t mode) {
  if (d->flags3 & kId3Damaged) return RefuseDamaged(d, "IsamWrite");
  const uint32_t drn = d->Prev.qDataRecordNo;
  uint8_t key[sizeof d->Prev.key];
  memcpy(key, d->Prev.key, d->cbKey);
  int32_t r = SearchInsertPoint(d);
  if (r != 0 && r != kIsiTooDeep) {
    d->Prev.qDataRecordNo = drn;
    return r;
  }
  if (r == kIsiTooDeep || RootLevel(d) > kIsiMaxRootLevel) {
    if (d->flags3 & kId3NoCompact) {
      IsiLog(d, "IsamWrite: (Function.3.)\r\n");
      return kIsiTooDeep;
    }
    IsiLog(d, "IsamWrite: Invalid Tree Level BEFORE key insert!\r\n");
    r = IsamCompact(d);
    if (r != 0) return r;
    memcpy(d->Prev.key, key, d->cbKey);
    r = SearchInsertPoint(d);
    if (r != 0) return r;
  }
  d->Prev.qLessThanSector = 0;
  d->Prev.qDataRecordNo = drn;
  if (SecLevel(d->work) != 0) {
    // The insertion point is a null child of an inner sector: a new leaf
    // hangs there.
    uint32_t s = AllocateSector(d);
    if (IsiAllocFailed(s)) return static_cast<int32_t>(s);
    if (d->curIndex > SecCount(d->work)) SetSecLGmax(d->work, s);
    else SetEntLess(d->curEntry, s);
    r = WriteKeySector(d, d->qCurrentSector);
    if (r == 0) r = PushSector(d, d->qCurrentSector);
    if (r != 0) return r;
    SetSecCount(d->work, 0);
    SetSecLevel(d->work, 0);
    SetSecLGmax(d->work, 0);
    d->qCurrentSector = s;
    SetCurrent(d, 1);
  }
  int32_t fail = IsamKeyInsert(d, mode);
  if (fail != 0) IsiLog(d, "IsamWrite: (Function.2.)\r\n");
  if (RootLevel(d) > kIsiMaxRootLevel) {
    if (d->flags3 & kId3NoCompact) {
      IsiLog(d, "IsamWrite: (Function.4.)\r\n");
      r = kIsiTooDeep;
    } else {
      IsiLog(d, "IsamWrite: Invalid Tree Level AFTER key insert!\r\n");
      r = IsamCompact(d);
    }
  }
  return fail != 0 ? fail : r;
}

int32_t DeallocateKeySector(IsiDescriptor* d, int32_t follow) {
  const uint32_t k = d->qCurrentSector;
  if (k == d->rootTag) {
    SetSecCount(d->work, 0);
    return 0;
  }
  const uint32_t g = SecLGmax(d->work);
  int32_t r = FreeIsiSector(d, k);
  if (r != 0) return r;
  if (d->pStack == 0) return kIsiEmptyPath;
  const uint32_t p = d->qStack[--d->pStack];
  r = ReadExtraSector(d, p, 2);
  if (r != 0) {
    IsiLog(d, "DeallocateKeySector: (Function.1.)\r\n");
    return r;
  }
  uint8_t* x = d->extra;
  int32_t result;
  unsigned ref;
  if (SecLGmax(x) == k) {
    SetSecLGmax(x, g);
    result = 2;
    ref = SecCount(x);
  } else {
    ref = 0;
    for (unsigned i = 0; i < SecCount(x); ++i)
      if (EntLess(EntryAt(d, x, i)) == k) {
        ref = i + 1;
        break;
      }
    if (ref == 0) {
      IsiLog(d, "DeAllocateKeySector: (Function.2.)\r\n");
      if (pGlobalFhData)
        snprintf(pGlobalFhData->extErrorText, sizeof pGlobalFhData->extErrorText,
                 "DataErr:%08Xh", p);
      SetErrCell(90);
      return kIsiErrDamaged;
    }
    SetEntLess(EntryAt(d, x, ref - 1), g);
    result = 0;
  }
  r = WriteExtraSector(d, p);
  if (r != 0) return r;
  if (follow) {
    memcpy(d->work, x, kIsiSector);
    d->qCurrentSector = p;
    SetCurrent(d, ref);
  }
  return result;
}

int32_t IsamKeyDelete(IsiDescriptor* d) {
  if (d->flags3 & kId3Damaged) return RefuseDamaged(d, "IsamKeyDelete");
  uint8_t* w = d->work;
  const unsigned i = d->curIndex;
  const unsigned n = SecCount(w);
  const uint16_t dup = EntDid(d->curEntry);
  const uint32_t drn = EntDrn(d->curEntry);
  const uint32_t eLess = EntLess(d->curEntry);
  const uint32_t k = d->qCurrentSector;
  const uint16_t depth = d->pStack;
  const bool last = i == n;
  const uint32_t c = last ? SecLGmax(w) : EntLess(EntryAt(d, w, i));
  bool fixFirst = false;  // the successor may have to become the first of equal keys
  int32_t r;
  if (!last && eLess == 0 && c != 0) {
    RemoveEntry(d, i, true);
    r = WriteKeySector(d, k);
    if (r == 0) r = PushSector(d, k);
    if (r == 0) r = LoadWork(d, c);
    if (r == 0) r = DescendLeftmost(d, "IsamKeyDelete: (Function.1.)");
    if (r != 0) return r;
    fixFirst = true;
  } else if (c != 0) {
    // An inner key with a right subtree: its successor, the first key of
    // that subtree, takes its place.
    r = PushSector(d, k);
    if (r == 0) r = LoadWork(d, c);
    if (r != 0) {
      IsiLog(d, "IsamKeyDelete: (Function.2.)\r\n");
      return r;
    }
    r = DescendLeftmost(d, "IsamKeyDelete: (Function.3.)");
    if (r != 0) return r;
    uint8_t succ[kMaxEntry];
    memcpy(succ, d->curEntry, d->cbTotalKey);
    RemoveEntry(d, 1, true);
    r = WriteKeySector(d, d->qCurrentSector);
    if (r != 0) return r;
    if (SecCount(d->work) == 0) {
      r = DeallocateKeySector(d, 0);
      if (r < 0) {
        IsiLog(d, "IsamKeyDelete: (Function.4.)\r\n");
        return r;
      }
    }
    r = ReadTreeSector(d, k);
    if (r != 0) {
      IsiLog(d, "IsamKeyDelete: (Function.5.)\r\n");
      return r;
    }
    d->qCurrentSector = k;
    d->pStack = depth;
    SetCurrent(d, i);
    const uint32_t keep = EntLess(d->curEntry);
    memcpy(d->curEntry, succ, d->cbTotalKey);
    SetEntLess(d->curEntry, keep);
    if (dup == 0) SetEntDid(d->curEntry, 0);
    r = WriteKeySector(d, k);
    if (r != 0) return r;
  } else if (!last) {
    RemoveEntry(d, i, false);
    if (dup == 0) SetEntDid(d->curEntry, 0);
    r = WriteKeySector(d, k);
    if (r != 0) return r;
  } else if (depth == 0) {
    // The last key of the root, without a right subtree.
    if (eLess == 0 || n > 1) {
      SetSecCount(w, n - 1);
      if (n == 1) SetSecLevel(w, 0);
      SetSecLGmax(w, eLess);
      r = WriteKeySector(d, k);
      if (r != 0) return r;
      d->flags2 |= kId2PastEnd;
      if (n == 1) d->flags2 |= kId2BeforeFirst;
    } else {
      // The root's only key: its left child becomes the root.
      r = ReadTreeSector(d, eLess);
      if (r == 0) r = FreeIsiSector(d, eLess);
      d->pStack = 0;
      if (r == 0) r = WriteKeySector(d, d->rootTag);
      if (r != 0) {
        IsiLog(d, "IsamKeyDelete: (Function.6.)\r\n");
        return r;
      }
      d->qCurrentSector = d->rootTag;
      d->flags1 |= kId1RootDirty;
      d->flags2 |= kId2PastEnd;
    }
  } else {
    SetSecLGmax(w, eLess);
    SetSecCount(w, n - 1);
    const char* climbLog =
        n == 1 ? "IsamKeyDelete: (Function.8.)\r\n" : "IsamKeyDelete: (Function.2.)\r\n";
    if (n == 1) {
      r = DeallocateKeySector(d, 1);
      if (r < 0) {
        IsiLog(d, "IsamKeyDelete: (Function.7.)\r\n");
        return r;
      }
      if (r == 2) r = UtilFindLFAup1(d, 1, 0);
    } else {
      r = WriteKeySector(d, k);
      if (r == 0) r = UtilFindLFAup1(d, 1, 0);
    }
    if (r == kIsiEmptyPath) {
      d->flags2 |= kId2PastEnd;
    } else if (r != 0) {
      IsiLog(d, "%s", climbLog);
      return r;
    } else {
      fixFirst = true;
    }
  }
  if (fixFirst && dup == 0 && EntDid(d->curEntry) != 0) {
    SetEntDid(d->curEntry, 0);
    r = WriteKeySector(d, d->qCurrentSector);
    if (r != 0) return r;
  }
  d->flags2 |= kId2NextReady;
  d->Prev.qDataRecordNo = drn;
  if (!(d->flags2 & kId2Append) && (d->flags1 & kId1FreeRecord)) return DeallocateDRN(d);
  return 0;
}

int32_t Iwrite_Direct(FCB* f, IsiDescriptor* d, int32_t mode, int32_t check) {
  int32_t r;
  if (check) {
    r = IcheckOpenIfBadHeader(f, d, 2048);
    if (r != 0) {
      IsiLog(d, "Iwrite_Direct: (Function.1.)\r\n");
      return r;
    }
  }
  d->Prev.qLessThanSector = 0;
  const uint32_t drn = d->Prev.qDataRecordNo;
  r = IsamWrite(d, mode);
  if (r == 0 && mode == kInsGivenListed && !(d->flags2 & kId2Append)) r = EraseDRN(d, drn);
  if (r != 0) {
    IsiLog(d, "Iwrite_Direct: (Function.2.)\r\n");
  } else {
    if (f) f->flagsD |= kFdKeyInserted;
    CountKey(d, 1, 0);
  }
  return FlushAfter(f, d, r);
}

int32_t Iwrite(FCB* f, IsiDescriptor* d, int32_t mode) {
  int32_t r = Iwrite_Direct(f, d, mode, 1);
  if (r != 0) IsiLog(d, "Iwrite: (Function.1.)\r\n");
  return r;
}

int32_t Idelete_Read(FCB* f, IsiDescriptor* d) {
  int32_t r = IcheckOpenIfBadHeader(f, d, 2048);
  if (r != 0) {
    IsiLog(d, "Idelete_Read: (Function.1.)\r\n");
    return r;
  }
  d->Prev.duplicatID = 0;
  uint16_t len = 0;
  r = IsamReadKey(d, &len);
  if (r != 0) {
    IsiLog(d, "Idelete_Read: (Function.2.)\r\n");
    return r;
  }
  d->Prev.cRecordLength = len;
  return 0;
}

int32_t Idelete_Key(FCB* f, IsiDescriptor* d) {
  d->Prev.cRecordLength = d->foundLength;
  int32_t r = IsamKeyDelete(d);
  if (r != 0) IsiLog(d, "Idelete_Key: (Function.1.)\r\n");
  else CountKey(d, -1, 1);
  return FlushAfter(f, d, r);
}

int32_t Idelete(FCB* f, IsiDescriptor* d) {
  int32_t r = Idelete_Read(f, d);
  if (r == 0) r = Idelete_Key(f, d);
  IsiLog(d, "Idelete: (Function.1.)\r\n");
  return r;
}

}  // extern "C"

namespace {

// The entry of Prev.key whose DRN is Prev.qDataRecordNo, found again from the
// root and deleted; `missing` is the result when it is not there.
int32_t DeleteKeyAndRecord(FCB* f, IsiDescriptor* d, int32_t missing, const char* who) {
  int32_t r = IcheckOpenIfBadHeader(f, d, 2048);
  if (r != 0) {
    IsiLog(d, "%s: (Function.1.)\r\n", who);
    return r;
  }
  const uint32_t drn = d->Prev.qDataRecordNo;
  d->flags2 &= static_cast<uint8_t>(~kId2NextReady);
  r = IsamReadByKeyAndPosition(d);
  if (r == kIsiNoEntry) return missing;
  if (r != 0) {
    IsiLog(d, "%s: (Function.1.)\r\n", who);
    return r;
  }
  if (SecCount(d->work) == 0 || (d->flags2 & kId2NextReady) ||
      scomp(EntKey(d->curEntry), d->Prev.key, d->cbKey) != 0 || EntDrn(d->curEntry) != drn)
    return kIsiNoKey;
  r = Idelete_Key(f, d);
  if (r != 0) IsiLog(d, "%s: (Function.2.)\r\n", who);
  return r;
}

}  // namespace

extern "C" {

// Deletes the entry that the last read, write or delete of this descriptor
// was on. It is found again by its key and its data record, not by its
// duplicate number: another process may have deleted an equal key before
// it, and the number then passes to the next equal key.
int32_t IverifyDelete(FCB* f, IsiDescriptor* d) {
  return DeleteKeyAndRecord(f, d, kIsiNoKey, "IverifyDelete");
}

int32_t Idelete_ByKeyAndPosition(FCB* f, IsiDescriptor* d) {
  return DeleteKeyAndRecord(f, d, kIsiNoEntry, "Idelete_ByKeyAndPosition");
}

}  // extern "C"
