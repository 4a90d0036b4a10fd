// Searches of the ISI B-tree: the keyed search, the next and the prior key in
// key order (repositioned after another process changed the file), the
// lookups by duplicate number and by data record, and counting keys.
#include <cstring>

#include "core/fcb.h"
#include "core/prologue.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_sector.h"

namespace zad {

void EntryToPrev(IsiDescriptor* d, const uint8_t* e) {
  d->Prev.qDataRecordNo = EntDrn(e);
  d->Prev.qLessThanSector = EntLess(e);
  d->Prev.duplicatID = EntDid(e);
  d->Prev.cRecordLength = EntLen(e);
  memcpy(d->Prev.key, EntKey(e), d->cbKey);
}

void PrevToEntry(const IsiDescriptor* d, uint8_t* e) {
  St32(e + sec::kEntDrn, d->Prev.qDataRecordNo);
  St32(e + sec::kEntLess, d->Prev.qLessThanSector);
  St16(e + sec::kEntDupId, d->Prev.duplicatID);
  St16(e + sec::kEntRecLen, d->Prev.cRecordLength);
  memcpy(e + sec::kEntKey, d->Prev.key, d->cbKey);
  memset(e + sec::kEntKey + d->cbKey, 0, d->cbTotalKey - sec::kEntKey - d->cbKey);
}

int32_t TreeDamage(IsiDescriptor* d, const char* who, int32_t subcode, uint32_t lfa) {
  static constexpr const char* kText[] = {"BOUND", "ORDER", "", "LINK"};
  IsiLogOpen(d, kIsiLogDump, "%s: (I37 Subcode %d)\r\n  LFA=0x%08x\r\n", who,
             static_cast<int>(subcode), lfa);
  IsiSetExtError("%s:%08Xh", kText[subcode - kIsiSubBound], lfa);
  SetErrCell(subcode);
  d->flags3 |= kId3Damaged;
  return kIsiErrDamaged;
}

int32_t PushSector(IsiDescriptor* d, uint32_t lfa) {
  if (d->pStack >= kIsiMaxPath) return kIsiTooDeep;
  d->qStack[d->pStack++] = lfa;
  return 0;
}

namespace {

// A link beyond every sector the file has is damage, not a sector to read.
// (A writer killed before its header went out leaves links beyond the
// header's end that the file does hold; only the file's own end decides.)
int32_t CheckLink(IsiDescriptor* d, uint32_t lfa) {
  if (lfa == d->rootTag) return 0;
  const uint32_t end = HdrGet(d, hdr::kEndLFA);
  const uint64_t pos = IsiLfaToPos(d, lfa);
  if (end != 0 && lfa >= end && pos >= d->endPos) {
    const int64_t size = IsiFileEnd(d);
    if (size >= 0 && pos + kIsiSector > static_cast<uint64_t>(size))
      return TreeDamage(d, "LoadWork", kIsiSubLink, lfa);
  }
  return 0;
}

// LoadWork for the keyed search, which only looks at the sectors it passes
// through: *sector, the parent's bytes on the way in, becomes where the
// child's are (see ReadSectorInPlace); a damaged link leaves it the parent's.
int32_t LoadInPlace(IsiDescriptor* d, uint32_t lfa, const uint8_t** sector) {
  int32_t r = CheckLink(d, lfa);
  if (r == 0) r = ReadSectorInPlace(d, lfa, sector);
  if (r != 0) return r;
  d->qCurrentSector = lfa;
  SetCurrent(d, 1);
  return 0;
}

}  // namespace

int32_t LoadWork(IsiDescriptor* d, uint32_t lfa) {
  int32_t r = CheckLink(d, lfa);
  if (r == 0) r = ReadSector(d, lfa);
  if (r != 0) return r;
  d->qCurrentSector = lfa;
  SetCurrent(d, 1);
  return 0;
}

int32_t ReadPrevSector(IsiDescriptor* d) {
  if (d->pStack == 0) return kIsiEmptyPath;
  uint32_t lfa = d->qStack[--d->pStack];
  int32_t r = ReadTreeSector(d, lfa);
  if (r != 0) {
    IsiLog(d, "ReadPrevSector: (Function.1.)\r\n");
    return r;
  }
  d->qCurrentSector = lfa;
  SetCurrent(d, 1);
  return 0;
}

// Index (1-based) of the entry of the work sector whose left child is lfa,
// 0 when none is.
static unsigned EntryOfChild(IsiDescriptor* d, uint32_t lfa) {
  unsigned n = SecCount(d->work);
  for (unsigned k = 0; k < n; ++k)
    if (EntLess(EntryAt(d, d->work, k)) == lfa) return k + 1;
  return 0;
}

// Moves from the work sector to its place in the parent: the entry before
// which the work sector's keys lie (next-ready), or one past the parent's
// last entry (past-sector) when the work sector is the parent's LGmax. With
// climb the move goes on through ancestors reached by their LGmax. With a
// level, a parent of another level gets a new sector of that level put
// between it and the work sector, which becomes the new sector.
int32_t UtilFindLFAup1(IsiDescriptor* d, int climb, uint16_t level) {
  for (;;) {
    uint32_t child = d->qCurrentSector;
    int32_t r = ReadPrevSector(d);
    if (r != 0) {
      if (r != kIsiEmptyPath) IsiLog(d, "UtilFindLFAup1: (Function.1.)\r\n");
      return r;
    }
    uint8_t* w = d->work;
    unsigned n = SecCount(w);
    if (SecLGmax(w) != child) {
      unsigned i = EntryOfChild(d, child);
      if (i == 0) {
        IsiLog(d, "UtilFindLFAup1: (Function.2.)\r\n");
        return kIsiErrDamaged;
      }
      if (level == 0 || SecLevel(w) == level) {
        SetCurrent(d, i);
        d->flags2 |= kId2NextReady;
        return 0;
      }
      uint32_t s = AllocateSector(d);
      if (IsiAllocFailed(s)) return static_cast<int32_t>(s);
      SetEntLess(EntryAt(d, w, i - 1), s);
      r = WriteSector(d, d->qCurrentSector);
      if (r != 0) return r;
      SetSecCount(w, 0);
      SetSecLevel(w, level);
      SetSecLGmax(w, child);
      d->qCurrentSector = s;
      SetCurrent(d, 1);
      d->flags2 |= kId2NextReady;
      return 0;
    }
    if (!climb) {
      SetCurrent(d, n + 1);
      d->flags1 |= kId1PastSector;
      return 0;
    }
  }
}

// Descends from the current entry through first entries' left children.
// The subtree that follows each child in key order (the next entry's child,
// or the sector's LGmax) is asked into the processor's caches on the way: a
// scan reads it next, once the child's keys and the entry are done. What
// follows the child is noted for the reads a scan asks ahead.
int32_t DescendLeftmost(IsiDescriptor* d, const char* what) {
  while (EntLess(d->curEntry) != 0) {
    uint32_t lt = EntLess(d->curEntry);
    const unsigned n = SecCount(d->work);
    const uint32_t after = d->curIndex < n ? EntLess(EntryAt(d, d->work, d->curIndex)) : SecLGmax(d->work);
    IsiPrefetchSector(d, after);
    d->followOf = lt;
    d->followDrn = EntDrn(d->curEntry);
    d->followLen = EntLen(d->curEntry);
    d->followLfa = after;
    int32_t r = PushSector(d, d->qCurrentSector);
    if (r == 0) r = LoadWork(d, lt);
    if (r != 0) {
      IsiLog(d, "%s\r\n", what);
      return r;
    }
  }
  return 0;
}

}  // namespace zad

using namespace zad;

namespace {

constexpr uint8_t kPosFlags = kId2BeforeFirst | kId2PastEnd | kId2NextReady;

int32_t PositionFirstKey(IsiDescriptor* d) {
  d->pStack = 0;
  int32_t r = LoadWork(d, d->rootTag);
  if (r != 0) {
    IsiLog(d, "PositionFirstKey: (Function.1.)\r\n");
    return r;
  }
  while (SecCount(d->work) != 0 && EntLess(d->work) != 0) {
    uint32_t lt = EntLess(d->work);
    r = PushSector(d, d->qCurrentSector);
    if (r == 0) r = LoadWork(d, lt);
    if (r != 0) {
      IsiLog(d, "PositionFirstKey: (Function.2.)\r\n");
      return r;
    }
  }
  d->flags2 |= kId2BeforeFirst;
  if (SecCount(d->work) == 0) {
    SetCurrent(d, 0);
    d->flags2 |= kId2PastEnd;
  } else {
    SetCurrent(d, 1);
  }
  return 0;
}

// Descends from the work sector (or first into the current entry's left
// child) through LGmax links to the last entry of the subtree.
int32_t UtilTraverseLGmax(IsiDescriptor* d, bool fromCurrent) {
  int32_t r;
  if (!fromCurrent) {
    uint32_t lt = EntLess(d->curEntry);
    r = PushSector(d, d->qCurrentSector);
    if (r == 0) r = LoadWork(d, lt);
    if (r != 0) {
      IsiLog(d, "UtilTraverseLGmax: (Function.1.)\r\n");
      return r;
    }
  }
  while (SecLGmax(d->work) != 0) {
    uint32_t g = SecLGmax(d->work);
    r = PushSector(d, d->qCurrentSector);
    if (r == 0) r = LoadWork(d, g);
    if (r != 0) {
      IsiLog(d, "UtilTraverseLGmax: (Function.2.)\r\n");
      return r;
    }
  }
  SetCurrent(d, SecCount(d->work));
  return 0;
}

// From a past-sector position to the last entry of the LGmax child.
int32_t DownAndOut(IsiDescriptor* d) {
  d->flags1 &= static_cast<uint8_t>(~kId1PastSector);
  uint32_t g = SecLGmax(d->work);
  int32_t r = PushSector(d, d->qCurrentSector);
  if (r == 0) r = LoadWork(d, g);
  if (r != 0) {
    IsiLog(d, "DownAndOut: (Function.1.)\r\n");
    return r;
  }
  SetCurrent(d, SecCount(d->work));
  return 0;
}

// In the parent just read, the entry that follows the child's keys:
// 1 found (current), 0 none (climb on), -1 the end of the tree.
int32_t FindChildEntry(IsiDescriptor* d, uint32_t child) {
  if (SecLGmax(d->work) != child) {
    unsigned i = EntryOfChild(d, child);
    if (i == 0) return kIsiErrDamaged;
    SetCurrent(d, i);
    return 1;
  }
  if (d->pStack != 0) return 0;
  d->flags2 |= kId2PastEnd;
  return kIsiNoKey;
}

// In the parent just read, the entry that precedes the child's keys:
// 1 found (current), 0 none (climb on).
int32_t FindPriorEntry(IsiDescriptor* d, uint32_t child) {
  if (SecLGmax(d->work) == child) {
    SetCurrent(d, SecCount(d->work));
    return 1;
  }
  unsigned i = EntryOfChild(d, child);
  if (i == 0) return kIsiErrDamaged;
  if (i == 1) return 0;
  SetCurrent(d, i - 1);
  return 1;
}

// Repositions after another process changed the file: on the last entry
// returned, or just before the entry that now follows it.
int32_t Reposition(IsiDescriptor* d) {
  IsiResetCache(d);
  // Before the first key and past the last one are positions of their own,
  // whatever the other process changed; Prev does not describe them.
  if (d->flags2 & (kId2BeforeFirst | kId2PastEnd)) return 0;
  d->flags1 |= kId1Climb;
  int32_t r = IsamReadWithDID(d);
  d->flags1 &= static_cast<uint8_t>(~kId1Climb);
  if (r == 0) d->flags2 &= static_cast<uint8_t>(~kId2BeforeFirst);
  return r;
}

bool SameKey(const IsiDescriptor* d, const uint8_t* e) {
  return scomp(EntKey(e), d->Prev.key, d->cbKey) == 0;
}

// The keys a child may hold: not below the parent's entry before the link,
// not above the entry that owns it (none at the edges of the tree).
struct Bounds {
  uint8_t lo[kIsiMaxKey];
  uint8_t hi[kIsiMaxKey];
  bool hasLo = false, hasHi = false;
};

// A key of n bytes copied; keys of 8 to 16 bytes, the common ones, as two
// words that may overlap, without a call.
inline void CopyKey(uint8_t* to, const uint8_t* from, unsigned n) {
  if (n < 8 || n > 16) {
    memcpy(to, from, n);
    return;
  }
  uint64_t head, tail;
  memcpy(&head, from, 8);
  memcpy(&tail, from + n - 8, 8);
  memcpy(to, &head, 8);
  memcpy(to + n - 8, &tail, 8);
}

// The child's bounds through the link of entry index1 of sector s
// (SecCount + 1: its LGmax); the other bound is the sector's own.
inline void NarrowBounds(const IsiDescriptor* d, const uint8_t* s, Bounds* b, unsigned index1) {
  const unsigned n = SecCount(s);
  if (index1 > 1) {
    CopyKey(b->lo, EntKey(EntryAt(d, s, index1 - 2)), d->cbKey);
    b->hasLo = true;
  }
  if (index1 <= n) {
    CopyKey(b->hi, EntKey(EntryAt(d, s, index1 - 1)), d->cbKey);
    b->hasHi = true;
  }
}

// A child s just loaded whose keys leave its bounds was left half written.
int32_t CheckBounds(IsiDescriptor* d, const uint8_t* s, const Bounds& b) {
  const unsigned n = SecCount(s);
  if (n == 0) return 0;
  if ((b.hasLo && scomp(EntKey(EntryAt(d, s, 0)), b.lo, d->cbKey) < 0) ||
      (b.hasHi && scomp(EntKey(EntryAt(d, s, n - 1)), b.hi, d->cbKey) > 0))
    return TreeDamage(d, "IsamReadKey", kIsiSubBound, d->qCurrentSector);
  return 0;
}

// The sector the keyed search stands on, s, goes to the work buffer where
// it is not there already: where the search stops, the FCB stands on it.
inline void Settle(IsiDescriptor* d, const uint8_t* s) {
  if (s != d->work) memcpy(d->work, s, kIsiSector);
}

// The entry a step in key order arrives at becomes Prev; it may not lie
// before the entry the step started from (forward) or after it (backward).
int32_t StepTo(IsiDescriptor* d, bool forward, const char* who) {
  const int c = scomp(EntKey(d->curEntry), d->Prev.key, d->cbKey);
  if (forward ? c < 0 : c > 0) return TreeDamage(d, who, kIsiSubOrder, d->qCurrentSector);
  EntryToPrev(d, d->curEntry);
  return 0;
}

}  // namespace

extern "C" {

void MovKeyBuf(IsiDescriptor* d, const uint8_t* key, uint16_t length) {
  unsigned n = length < d->cbKey ? length : d->cbKey;
  const bool fold = (d->flags1 & kId1Fold) != 0;
  for (unsigned i = 0; i < n; ++i)
    d->Prev.key[i] = fold ? static_cast<uint8_t>(ToUpperC(key[i])) : key[i];
  memset(d->Prev.key + n, ' ', d->cbKey - n);
}

int32_t IsamReadKey(IsiDescriptor* d, uint16_t* length) {
  // The search reads the sectors it passes through where they are (the
  // root copy, the cache) and copies only the one it stops on into the work
  // buffer (Settle); s is the sector it stands on, d->qCurrentSector's, and
  // curIndex its entry. Nothing between loading a sector and leaving it can
  // change the cache.
  d->pStack = 0;
  const uint8_t* s = d->root;
  d->qCurrentSector = d->rootTag;
  d->nextSeqDRN = HdrGet(d, hdr::kNextSeqDRN);
  SetCurrent(d, 1);
  const uint16_t w = d->Prev.duplicatID;
  if (SecCount(s) == 0) {
    Settle(d, s);
    d->flags2 |= kId2BeforeFirst | kId2PastEnd;
    return kIsiNoKey;
  }
  d->flags1 &= static_cast<uint8_t>(~kId1PastSector);
  d->flags2 &= static_cast<uint8_t>(~kPosFlags);
  bool found = false;
  uint16_t dup = 0xFFFF;
  int32_t stop;
  Bounds bounds;
  for (;;) {
    // On a sector's first entry, a binary search goes to the entry the walk
    // below would stop at (the first key above the one sought, or the first
    // equal one when the number sought is 0), or to the last entry when
    // none is; the equal keys it passes count as they would in the walk.
    const unsigned n = SecCount(s);
    if (n != 0 && d->curIndex == 1) {
      unsigned lo = 0, hi = n;
      while (lo < hi) {
        const unsigned mid = (lo + hi) / 2;
        const int c = scomp(d->Prev.key, EntKey(EntryAt(d, s, mid)), d->cbKey);
        if (c < 0 || (c == 0 && w == 0)) hi = mid;
        else lo = mid + 1;
      }
      if (lo > 0 && scomp(d->Prev.key, EntKey(EntryAt(d, s, lo - 1)), d->cbKey) == 0) {
        found = true;
        dup = EntDid(EntryAt(d, s, lo - 1));
      }
      SetCurrent(d, lo < n ? lo + 1 : n);
    }
    const uint8_t* e = EntryAt(d, s, d->curIndex ? d->curIndex - 1u : 0);
    int c = scomp(d->Prev.key, EntKey(e), d->cbKey);
    if (c == 0) {
      found = true;
      dup = EntDid(e);
    }
    uint32_t link;
    unsigned through;  // the entry whose link is followed (n + 1: the LGmax)
    bool less;         // through an entry's own link
    if (c < 0 || (c == 0 && w == 0)) {
      if (c == 0 && EntDid(e) == 0) {
        stop = 0;
        break;
      }
      link = EntLess(e);
      if (link == 0) {
        d->flags2 |= kId2NextReady;
        stop = kIsiNoKey;
        break;
      }
      through = d->curIndex;
      less = true;
    } else {
      if (d->curIndex < n) {
        SetCurrent(d, d->curIndex + 1u);
        continue;
      }
      link = SecLGmax(s);
      if (link == 0 && w == 0) {
        Settle(d, s);
        if (UtilFindLFAup1(d, (d->flags1 & kId1Climb) ? 1 : 0, 0) == 0) return kIsiNoKey;
        IsiLog(d, "IsamReadKey: (Function.1.)\r\n");
        d->flags2 |= kId2PastEnd;
        return kIsiNoKey;
      }
      if (link == 0) {
        SetCurrent(d, n + 1);
        stop = kIsiNoKey;
        break;
      }
      through = n + 1;
      less = false;
    }
    int32_t r = PushSector(d, d->qCurrentSector);
    if (r != 0) {
      Settle(d, s);
      return r;
    }
    NarrowBounds(d, s, &bounds, through);
    r = LoadInPlace(d, link, &s);
    if (r == 0) r = CheckBounds(d, s, bounds);
    if (r != 0) {
      Settle(d, s);
      IsiLog(d, less ? "IsamReadKey: (Function.3.)\r\n" : "IsamReadKey: (Function.2.)\r\n");
      return r;
    }
    ++d->descentCount;
  }
  Settle(d, s);
  if (d->curIndex <= SecCount(d->work)) {
    d->Prev.qDataRecordNo = EntDrn(d->curEntry);
    d->foundLength = EntLen(d->curEntry);
    if (length) *length = d->foundLength;
  }
  d->Prev.duplicatID = w == 0 ? 0 : dup;
  // Looking for the first of equal keys, the walk passes equal keys only to
  // their left, where the first of them lies; finding the key but not its
  // first is a numbering a killed delete left half renewed.
  if (found && stop == kIsiNoKey && w == 0)
    return TreeDamage(d, "IsamReadKey", kIsiSubOrder, d->qCurrentSector);
  if (found && stop == kIsiNoKey) return kIsiDuplicate;
  return stop;
}

int32_t IsamReadSeq(IsiDescriptor* d, int32_t mode) {
  const bool copy = mode == kSeqRead;
  if (copy && d->qSpinCntr != HdrGet(d, hdr::kSpinCntr)) {
    int32_t r = Reposition(d);
    if (r != 0) {
      IsiLog(d, "IsamReadSeq: (Function.1.)\r\n");
      return r;
    }
  }
  if (d->flags2 & kId2PastEnd) return kIsiNoKey;
  if (d->flags2 & kId2NextReady) {
    const bool first = (d->flags2 & kId2BeforeFirst) != 0;
    d->flags2 &= static_cast<uint8_t>(~(kId2NextReady | kId2BeforeFirst));
    if (copy && first) EntryToPrev(d, d->curEntry);
    else if (copy) return StepTo(d, true, "IsamReadSeq");
    return 0;
  }
  if (d->flags2 & kId2BeforeFirst) {
    int32_t r = PositionFirstKey(d);
    if (r != 0) {
      IsiLog(d, "IsamReadSeq: (Function.2.)\r\n");
      return r;
    }
    if (d->flags2 & kId2PastEnd) return kIsiNoKey;
    d->flags2 &= static_cast<uint8_t>(~kId2BeforeFirst);
    if (copy) EntryToPrev(d, d->curEntry);
    return 0;
  }
  if (d->flags1 & kId1PastSector) {
    int32_t r = DownAndOut(d);
    if (r != 0) {
      IsiLog(d, "IsamReadSeq: (Function.3.)\r\n");
      return r;
    }
  }
  if (d->curIndex >= SecCount(d->work)) {
    uint32_t g = SecLGmax(d->work);
    if (g != 0) {
      int32_t r = PushSector(d, d->qCurrentSector);
      if (r == 0) r = LoadWork(d, g);
      if (r != 0) {
        IsiLog(d, "IsamReadSeq: (Function.5.)\r\n");
        return r;
      }
      r = DescendLeftmost(d, "IsamReadSeq: (Function.6.)");
      if (r != 0) return r;
    } else {
      for (;;) {
        uint32_t child = d->qCurrentSector;
        int32_t r = ReadPrevSector(d);
        if (r == kIsiEmptyPath) {
          d->flags2 |= kId2PastEnd;
          d->pStack = 0;
          return kIsiNoKey;
        }
        if (r == 0) r = FindChildEntry(d, child);
        if (r == 1) break;
        if (r == kIsiNoKey) return r;
        if (r != 0) {
          IsiLog(d, "IsamReadSeq: (Function.4.)\r\n");
          return r;
        }
      }
    }
  } else {
    SetCurrent(d, d->curIndex + 1u);
    int32_t r = DescendLeftmost(d, "IsamReadSeq: (Function.7.)");
    if (r != 0) return r;
  }
  d->flags2 &= static_cast<uint8_t>(~kId2BeforeFirst);
  if (copy) return StepTo(d, true, "IsamReadSeq");
  return 0;
}

int32_t IsamReadPrior(IsiDescriptor* d) {
  if (d->qSpinCntr != HdrGet(d, hdr::kSpinCntr)) {
    int32_t r = Reposition(d);
    if (r != 0) {
      IsiLog(d, "IsamReadPrior: (Function.1.)\r\n");
      return r;
    }
  }
  if (d->flags2 & kId2BeforeFirst) return kIsiNoKey;
  if (d->flags2 & kId2PastEnd) {
    d->flags2 &= static_cast<uint8_t>(~kId2PastEnd);
    d->pStack = 0;
    memcpy(d->work, d->root, kIsiSector);
    d->qCurrentSector = d->rootTag;
    if (SecCount(d->work) == 0) {
      d->flags2 |= kId2BeforeFirst | kId2PastEnd;
      SetCurrent(d, 0);
      return kIsiNoKey;
    }
    int32_t r = UtilTraverseLGmax(d, true);
    if (r != 0) return r;
    d->flags2 &= static_cast<uint8_t>(~kId2NextReady);
    EntryToPrev(d, d->curEntry);
    return 0;
  }
  d->flags2 &= static_cast<uint8_t>(~kId2NextReady);
  if (d->flags1 & kId1PastSector) {
    int32_t r = DownAndOut(d);
    if (r != 0) {
      IsiLog(d, "IsamReadPrior: (Function.3.)\r\n");
      return r;
    }
    return StepTo(d, false, "IsamReadPrior");
  }
  if (EntLess(d->curEntry) != 0) {
    int32_t r = UtilTraverseLGmax(d, false);
    if (r != 0) {
      IsiLog(d, "IsamReadPrior: (Function.4.)\r\n");
      return r;
    }
    return StepTo(d, false, "IsamReadPrior");
  }
  if (d->curIndex <= 1) {
    for (;;) {
      uint32_t child = d->qCurrentSector;
      int32_t r = ReadPrevSector(d);
      if (r == kIsiEmptyPath) {
        d->flags2 |= kId2BeforeFirst;
        d->qCurrentSector = child;
        return kIsiNoKey;
      }
      if (r == 0) r = FindPriorEntry(d, child);
      if (r == 1) break;
      if (r != 0) {
        IsiLog(d, "IsamReadPrior: (Function.5.)\r\n");
        return r;
      }
    }
  } else {
    SetCurrent(d, d->curIndex - 1u);
  }
  return StepTo(d, false, "IsamReadPrior");
}

int32_t IsamReadWithDID(IsiDescriptor* d) {
  const uint16_t w = d->Prev.duplicatID;
  const uint32_t drn = d->Prev.qDataRecordNo;
  const bool wasReady = (d->flags2 & kId2NextReady) != 0;
  d->Prev.duplicatID = 0;
  uint16_t len = 0;
  int32_t r = IsamReadKey(d, &len);
  if (r == kIsiNoKey) {
    IsiLog(d, "IsamReadWithDID: (Function.1.)\r\n");
    return 0;
  }
  if (r != 0) {
    IsiLog(d, "IsamReadWithDID: (Function.1.)\r\n");
    return r;
  }
  d->Prev.cRecordLength = len;
  while (EntDid(d->curEntry) < w) {
    r = IsamReadSeq(d, kSeqStep);
    if (r != 0) {
      IsiLog(d, "IsamReadWithDID: (Function.2.)\r\n");
      return r;
    }
    if (!SameKey(d, d->curEntry)) {
      d->flags2 |= kId2NextReady;
      return 0;
    }
  }
  // On an entry of the key with the wanted number or a later one. A later
  // number means the entry is gone; so does another record under the wanted
  // number (the first of equal keys takes number 0 when its predecessor is
  // deleted). Either way the entry found follows the position.
  if (wasReady || EntDid(d->curEntry) > w || EntDrn(d->curEntry) != drn) d->flags2 |= kId2NextReady;
  return 0;
}

int32_t IsamReadByKeyAndPosition(IsiDescriptor* d) {
  const uint32_t t = d->Prev.qDataRecordNo;
  const bool wasReady = (d->flags2 & kId2NextReady) != 0;
  d->Prev.duplicatID = 0;
  uint16_t len = 0;
  int32_t r = IsamReadKey(d, &len);
  if (r == kIsiNoKey) return kIsiNoEntry;
  if (r != 0) {
    IsiLog(d, "IsamReadByKeyAndPosition: (Function.1.)\r\n");
    return r;
  }
  while (EntDrn(d->curEntry) != t) {
    r = IsamReadSeq(d, kSeqStep);
    if (r == kIsiNoKey) return kIsiNoEntry;
    if (r != 0) {
      IsiLog(d, "IsamReadByKeyAndPosition: (Function.2.)\r\n");
      return r;
    }
    if (!SameKey(d, d->curEntry)) {
      d->flags2 |= kId2NextReady;
      return 0;
    }
  }
  d->foundLength = EntLen(d->curEntry);
  if (wasReady) d->flags2 |= kId2NextReady;
  return 0;
}

int32_t Iread(FCB* f, IsiDescriptor* d) {
  int32_t r = IcheckOpenForReadIfBadHeader(f, d);
  if (r != 0) {
    IsiLog(d, "Iread: (Function.1.)\r\n");
    return r;
  }
  d->Prev.duplicatID = 0;
  uint16_t len = 0;
  r = IsamReadKey(d, &len);
  // A search that found no key still leaves a valid position in this tree.
  if (r == 0 || r == kIsiNoKey) d->qSpinCntr = HdrGet(d, hdr::kSpinCntr);
  if (r != 0) {
    IsiLog(d, "Iread: (Function.2.)\r\n");
    return r;
  }
  d->Prev.cRecordLength = len;
  return 0;
}

int32_t IreadSeq(FCB* f, IsiDescriptor* d) {
  int32_t r = IcheckOpenForReadIfBadHeader(f, d);
  if (r != 0) {
    IsiLog(d, "IreadSeq: (Function.1.)\r\n");
    return r;
  }
  r = IsamReadSeq(d, kSeqRead);
  if (r == 0) d->qSpinCntr = HdrGet(d, hdr::kSpinCntr);
  else IsiLog(d, "IreadSeq: (Function.2.)\r\n");
  return r;
}

int32_t IreadPrior(FCB* f, IsiDescriptor* d) {
  int32_t r = IcheckOpenForReadIfBadHeader(f, d);
  if (r != 0) {
    IsiLog(d, "IreadPrior: (Function.1.)\r\n");
    return r;
  }
  r = IsamReadPrior(d);
  if (r == 0) d->qSpinCntr = HdrGet(d, hdr::kSpinCntr);
  else IsiLog(d, "IreadPrior: (Function.2.)\r\n");
  return r;
}

}  // extern "C"

namespace {

// Keys k of the subtree at lfa with lo <= k <= hi. Each child's keys lie
// between the separators around it (equal keys may sit on either side), so
// a child outside [lo, hi] is not read.
int32_t IsamCountSubtree(IsiDescriptor* d, uint32_t lfa, const uint8_t* lo, const uint8_t* hi,
                         unsigned depth) {
  if (depth > kIsiMaxPath) return kIsiTooDeep;
  uint8_t s[kIsiSector];
  int32_t r = ReadSectorTo(d, lfa, s);
  if (r != 0) return r;
  const unsigned n = SecCount(s);
  const unsigned kb = d->cbKey;
  int32_t total = 0;
  for (unsigned i = 0; i <= n; ++i) {
    const uint8_t* upperSep = i < n ? EntKey(EntryAt(d, s, i)) : nullptr;
    const uint8_t* lowerSep = i > 0 ? EntKey(EntryAt(d, s, i - 1)) : nullptr;
    uint32_t child = i < n ? EntLess(EntryAt(d, s, i)) : SecLGmax(s);
    if (lowerSep && scomp(lowerSep, hi, kb) > 0) break;
    if (child != 0 && !(upperSep && scomp(upperSep, lo, kb) < 0)) {
      r = IsamCountSubtree(d, child, lo, hi, depth + 1);
      if (r < 0) return r;
      total += r;
    }
    if (upperSep && scomp(upperSep, lo, kb) >= 0 && scomp(upperSep, hi, kb) <= 0) ++total;
  }
  return total;
}

}  // namespace

extern "C" int32_t ICount(FCB* f, IsiDescriptor* d, const uint8_t* upper, uint16_t upperLength) {
  int32_t r = IcheckOpenForReadIfBadHeader(f, d);
  if (r != 0) return r;
  unsigned n = upperLength < d->cbKey ? upperLength : d->cbKey;
  if (scomp(d->Prev.key, upper, n) > 0) return 0;
  uint8_t lo[sizeof d->Prev.key];
  memcpy(lo, d->Prev.key, d->cbKey);
  MovKeyBuf(d, upper, upperLength);
  return IsamCountSubtree(d, d->rootTag, lo, d->Prev.key, 0);
}
