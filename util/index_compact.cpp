// ISI compaction: reads every key of an index in key order, sorts them
// through the sort trains and the merge of the work file as INDEX sorts the
// keys of a data file (memory stays bounded by the sort memory), and builds
// a fresh, dense tree with the INDEX tree writer, into another file or in
// place. The header stays (record length, segments, flags, data file
// name), the list of deleted records is copied behind the root, the free
// chain is dropped, and the change counter moves on so that every process
// sharing the index re-reads its control sectors.
//
// In place, the whole index is first copied to "<index>.bak" (created new,
// never through a link, and synced); the index is not written before the
// copy is complete, a failure afterwards copies it back, and the backup is
// deleted only when the index is whole again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "core/lock.h"
#include "core/names.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"
#include "util/cmd.h"
#include "util/index_internal.h"

using namespace zad;

namespace {

constexpr int32_t kRcShortTree = -3, kRcDeep = -4, kRcBadVersion = -162,
                  kRcOldCmd = -164, kRcNewCmd = -165, kRcCmdLong = -166, kRcBackup = -167,
                  kRcRestore = -168, kRcLock = -169, kRcExclusive = -170;
constexpr uint32_t kWalkDepth = 48;
constexpr uint32_t kCopyChunk = 65535;

// The old index as the compaction reads it: its control area in native
// order and the geometry of its entries.
struct OldIndex {
  int fd = -1;
  bool other = false;  // the file is in the other byte order
  bool sectorLfa = false;
  uint8_t control[kIsiControlSize] = {};
  uint32_t cbKey = 0, cbTotal = 0, perSector = 0;
  IsiDescriptor* desc = nullptr;  // for the translations
  uint8_t* Header() { return control; }
  uint8_t* Root() { return control + kIsiRootPos; }
  uint8_t* DdrHead() { return control + kIsiDdrPos; }
};

int32_t ReadSector(OldIndex& o, uint32_t lfa, uint8_t* out) {
  if (lfa == (o.sectorLfa ? kIsiRootTagSector : kIsiRootTagByte)) {
    memcpy(out, o.Root(), kIsiSector);
    return 0;
  }
  const uint64_t pos = o.sectorLfa ? static_cast<uint64_t>(lfa) * kIsiSector : lfa;
  if (pos % kIsiSector) return kRcShortTree;
  if (ReadAt(o.fd, out, kIsiSector, pos) != kIsiSector) return kRcShortTree;
  if (o.other) XlatIsiTree(o.desc, out);
  return 0;
}

// The record length the merge takes the data records to have: the header's
// record length and its end-of-record mark.
uint32_t MergeRecordLength(IsiHeader& h) {
  const uint8_t eor = h.Flag1() & 0xC0;
  return h.TxtRecLen() + (eor == 0x40 || eor == 0xC0 ? 2 : eor == 0x80 ? 1 : 0);
}

// Walks every entry of the old tree in key order, a train at a time: a
// sector's entries each follow the subtree of their smaller keys, and LGmax
// holds the keys above the last entry. The path from the root is a stack of
// sectors, so the walk stops when a train is full and goes on from there.
// Depth and visited sectors are bounded, so a damaged tree ends the walk
// instead of looping.
struct TreeWalk {
  struct Frame {
    uint8_t s[kIsiSector];
    uint32_t n = 0;      // entries of the sector
    uint32_t next = 0;   // the entry to deliver next
    bool below = false;  // the subtree below entry next is done
  };
  OldIndex* o = nullptr;
  std::vector<Frame> path;
  uint64_t sectors = 0, limit = 0;

  int32_t Enter(uint32_t lfa) {
    if (path.size() >= kWalkDepth) return kRcDeep;
    if (++sectors > limit) return kRcShortTree;
    path.emplace_back();
    Frame& f = path.back();
    if (int32_t r = ReadSector(*o, lfa, f.s)) return r;
    f.n = std::min<uint32_t>(f.s[sec::kCount], o->perSector);
    return 0;
  }
  // The next entry in key order: 1 with it in item (position, length, key),
  // 0 at the end of the tree, or a failure.
  int32_t Next(uint8_t* item) {
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.next < f.n) {
        IsiEntry e{f.s + f.next * o->cbTotal};
        if (!f.below && e.LessThan() != 0) {
          f.below = true;
          if (int32_t r = Enter(e.LessThan())) return r;
          continue;
        }
        const uint64_t pos = o->sectorLfa ? static_cast<uint64_t>(e.Drn()) * e.RecLen() : e.Drn();
        const uint16_t len = e.RecLen();
        memcpy(item, &pos, 8);
        memcpy(item + 8, &len, 2);
        memcpy(item + 10, e.Key(), o->cbKey);
        f.below = false;
        ++f.next;
        return 1;
      }
      const uint32_t more = IsiTree{f.s}.LGmax();
      path.pop_back();
      if (more != 0)
        if (int32_t r = Enter(more)) return r;
    }
    return 0;
  }
};

TreeWalk* gWalk = nullptr;  // the walk that CompactReadTrain fills trains from

// Fills one sort train from the walk: 0 when it is full, -1 at the end of
// the tree (each ended by the sentinel), or a failure of the walk.
int32_t CompactReadTrain() {
  CmdBlock* b = pCmdData;
  uint8_t* item = b->sortMem;
  for (uint32_t left = b->itemsPerTrain - 1;; --left) {
    if (left == 0) {
      memset(item, 0xFF, b->itemLength);
      return 0;
    }
    const int32_t r = gWalk->Next(item);
    if (r < 0) return r;
    if (r == 0) {
      memset(item, 0xFF, b->itemLength);
      return -1;
    }
    ++b->recordCount;
    item += b->itemLength;
  }
}

// The DDR chain of the old index, newest first, in native order.
int32_t ReadDdrChain(OldIndex& o, std::vector<std::vector<uint8_t>>& chain) {
  IsiHeader h{o.Header()};
  if (h.DDRSector() == kIsiNone) return 0;
  chain.emplace_back(o.DdrHead(), o.DdrHead() + kIsiSector);
  for (;;) {
    const uint32_t link = IsiDdr{chain.back().data()}.Link();
    if (link == kIsiNone) return 0;
    if (chain.size() > (1u << 22)) return kRcShortTree;  // a chain that loops
    std::vector<uint8_t> s(kIsiSector);
    const uint64_t pos = o.sectorLfa ? static_cast<uint64_t>(link) * kIsiSector : link;
    if (pos % kIsiSector || ReadAt(o.fd, s.data(), kIsiSector, pos) != kIsiSector) return kRcShortTree;
    if (o.other) XlatIsiDDR(nullptr, s.data());
    IsiDdr d{s.data()};
    if (!d.MarkersOk()) return kRcShortTree;
    if (!d.CountOk()) return kRcShortTree;
    chain.push_back(std::move(s));
  }
}

bool WriteSectorAt(OldIndex& o, int fd, uint64_t pos, const uint8_t* s, bool tree) {
  uint8_t copy[kIsiSector];
  memcpy(copy, s, kIsiSector);
  if (o.other) {
    if (tree) XlatIsiTree(o.desc, copy);
    else XlatIsiDDR(nullptr, copy);
  }
  if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos)) return false;
  return WriteAll(fd, copy, kIsiSector);
}

bool WriteHeaderTo(OldIndex& o, int fd) {
  uint8_t copy[kIsiHeaderSize];
  memcpy(copy, o.Header(), kIsiHeaderSize);
  if (o.other) XlatIsiHeader(o.desc, copy);
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  return WriteAll(fd, copy, kIsiHeaderSize);
}

// The stored command names the new index when the output is another file:
// the text between the commas of the new command replaces that of the old.
int32_t RenameStoredCommand(OldIndex& o) {
  CmdBlock* b = pCmdData;
  const std::string now = b->storedCmd;
  const size_t n1 = now.find(','), n2 = n1 == std::string::npos ? n1 : now.find(',', n1 + 1);
  if (n2 == std::string::npos) return kRcNewCmd;
  char* stored = IsiHeader{o.Header()}.Command();
  const std::string old(stored, strnlen(stored, hdr::kCommandMax + 1));
  const size_t o1 = old.find(','), o2 = o1 == std::string::npos ? o1 : old.find(',', o1 + 1);
  if (o2 == std::string::npos) return kRcOldCmd;
  const std::string text = old.substr(0, o1 + 1) + now.substr(n1 + 1, n2 - n1 - 1) + old.substr(o2);
  if (text.size() > hdr::kCommandMax) return kRcCmdLong;
  memset(stored, 0, hdr::kCommandMax + 1);
  memcpy(stored, text.c_str(), text.size());
  return 0;
}

// The data file of the index, found as the ISI open finds it: a relative
// name in the index's directory first, then as it stands.
std::string DataFileName(OldIndex& o) {
  CmdBlock* b = pCmdData;
  const char* name = IsiHeader{o.Header()}.DataName();
  std::string n(name, strnlen(name, hdr::kDataNameMax + 1));
  if (!n.empty() && n[0] != '/') {
    const std::string near = std::string(b->inDir) + n;
    char full[kNameField];
    CopyText(full, sizeof full, near.c_str());
    CmdInsertCurDir(full, sizeof full);
    struct stat st;
    if (stat(full, &st) == 0) return full;
  }
  char full[kNameField];
  CopyText(full, sizeof full, n.c_str());
  CmdInsertCurDir(full, sizeof full);
  return full;
}

// The data file held for the run: a shared open marker and the index lock,
// or the exclusive open marker.
struct DataHold {
  FCB fcb{};
  bool isiLocked = false;
};

int32_t HoldDataFile(OldIndex& o, DataHold& hold) {
  CmdBlock* b = pCmdData;
  if (b->compactFlags & kCompact16) return 0;
  const std::string name = DataFileName(o);
  const int fd = open(name.c_str(), O_RDWR);
  FCB& f = hold.fcb;
  f.fileLockStart = 0;
  f.fileLockLen = 0x7FFFFFFFFFFFFFFFull;
  f.indexLockOffset = 0x7FFFFFFFFFFFFFFDull;
  f.recordLockBase = 0;
  if (b->compactLock) {
    if (fd < 0) {
      CmdPrintf("Unable to open ISI data file: %s\n", name.c_str());
      return kRcLock;
    }
    f.descriptor = fd;
    if (LockFHs(&f, kLockNoWait, 0, 0) != 0) {
      CmdPrintf("Unable to set share lock for ISI data file: %s\n", name.c_str());
      return kRcLock;
    }
    if (LockIsiWaitLoop(&f, b->inPlace ? 1 : 0) != 0) {
      CmdPrintf("Unable to lock ISI data file: %s\n", name.c_str());
      return kRcLock;
    }
    hold.isiLocked = true;
    return 0;
  }
  if (fd < 0) {
    CmdPrintf("Unable to open ISI data file in exclusive mode: %s\n", name.c_str());
    return kRcExclusive;
  }
  f.descriptor = fd;
  if (LockFHe(&f, kLockNoWait, 0, 0) != 0) {
    CmdPrintf("Unable to exclusive lock for ISI data file: %s\n", name.c_str());
    return kRcExclusive;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size == 0 && IsiHeader{o.Header()}.RecordCount() != 0) {
    CmdPrintf("Unexpected file size truncated for ISI data file: %s\n", name.c_str());
    return kRcExclusive;
  }
  return 0;
}

void ReleaseDataFile(DataHold& hold) {
  if (hold.isiLocked) UnLockIsi(&hold.fcb);
  hold.isiLocked = false;
  if (hold.fcb.descriptor > 0) CloseDescriptor(hold.fcb.descriptor);
  hold.fcb.descriptor = 0;
}

std::string BackupName() {
  CmdBlock* b = pCmdData;
  std::string n = std::string(b->inDrive) + b->inDir + b->inFname + b->inExt + ".bak";
  char full[kNameField];
  CopyText(full, sizeof full, n.c_str());
  CmdInsertCurDir(full, sizeof full);
  return full;
}

// Copies n bytes from one descriptor to another from offset 0: true when
// every byte was read and written.
bool CopyFile(int from, int to, uint64_t n, bool* readFailed) {
  std::vector<uint8_t> buf(kCopyChunk);
  *readFailed = false;
  if (lseek(to, 0, SEEK_SET) != 0) return false;
  for (uint64_t at = 0; at < n;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, n - at));
    const int64_t got = ReadAt(from, buf.data(), want, at);
    if (got <= 0) {
      *readFailed = true;  // an early end is a failure too: the copy must be whole
      return false;
    }
    if (!WriteAll(to, buf.data(), static_cast<size_t>(got))) return false;
    at += static_cast<uint64_t>(got);
  }
  return true;
}

int32_t SaveBackup() {
  CmdBlock* b = pCmdData;
  const std::string name = BackupName();
  CopyText(b->backupName, sizeof b->backupName, name.c_str());
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    b->backupFd = 0;
    CmdPrintf("Unable to create backup file: %s\n", name.c_str());
    return kRcBackup;
  }
  struct stat st;
  bool readFailed = false;
  const bool ok = fstat(b->inFd, &st) == 0 &&
                  CopyFile(b->inFd, fd, static_cast<uint64_t>(st.st_size), &readFailed) && fsync(fd) == 0;
  if (!ok) {
    close(fd);
    unlink(name.c_str());
    CmdPrintf(readFailed ? "Error reading the ISI file: %s\n" : "Error writing the ISI backup file: %s\n",
              b->inName);
    return kRcBackup;
  }
  b->backupFd = fd;
  b->compactFlags |= kCompact4;
  return 0;
}

}  // namespace

extern "C" {

// Copies the backup over the index and cuts the index to the backup's size:
// 0 (also when there is no backup) or -168.
int32_t CompactRestoreIsi(void) {
  CmdBlock* b = pCmdData;
  if (b->backupFd <= 0) return 0;
  struct stat st;
  bool readFailed = false;
  if (fstat(b->backupFd, &st) != 0 ||
      !CopyFile(b->backupFd, b->outFd, static_cast<uint64_t>(st.st_size), &readFailed) ||
      ftruncate(b->outFd, st.st_size) != 0 || fsync(b->outFd) != 0) {
    CmdPrintf(readFailed ? "Error reading the ISI backup file: %s\n" : "Error restoring/writing the ISI file: %s\n",
              readFailed ? b->backupName : b->inName);
    return kRcRestore;
  }
  return 0;
}

void CompactCloseBackupIsi(void) {
  CmdBlock* b = pCmdData;
  if (b->backupFd > 0) {
    close(b->backupFd);
    unlink(b->backupName);
  }
  b->backupFd = 0;
}

int32_t CompactIndex(void) {
  CmdBlock* b = pCmdData;
  OldIndex o;
  o.fd = b->inFd;
  IsiDescriptor desc{};
  o.desc = &desc;
  if (ReadAt(o.fd, o.control, kIsiControlSize, 0) != kIsiControlSize || memcmp(o.control, "VISI", 4) != 0) {
    CmdPrintf("%sstructure for file: %s.\n", "Not a valid .isi file ", b->inName);
    return kRcNotIsi;
  }
  const uint16_t version = IsiHeader{o.control}.Version();
  if ((version >> 8) != (~version & 0xFF)) {
    CmdPrintf("%s %s.\n", "Invalid ISI version to compact file named: ", b->inName);
    return kRcBadVersion;
  }
  o.other = version == kIsiVersionOther;
  if (o.other) {
    XlatIsiHeader(&desc, o.Header());
  }
  IsiHeader h{o.Header()};
  o.cbKey = h.KeyLength();
  if (o.cbKey == 0 || o.cbKey > kIsiMaxKey) {
    CmdPrintf("%sstructure for file: %s.\n", "Not a valid .isi file ", b->inName);
    return kRcNotIsi;
  }
  o.cbTotal = IsiTotalKey(o.cbKey);
  o.perSector = IsiKeysPerSector(o.cbTotal);
  desc.cbKey = static_cast<uint16_t>(o.cbKey);
  desc.cbTotalKey = static_cast<uint16_t>(o.cbTotal);
  desc.cKeysPerSector = static_cast<uint16_t>(o.perSector);
  o.sectorLfa = (h.Flag2() & kIsiF2SectorMode) != 0;
  if (o.other) {
    XlatIsiTree(&desc, o.Root());
    if (h.DDRSector() != kIsiNone) XlatIsiDDR(nullptr, o.DdrHead());
  }
  b->compactDesc = &desc;
  b->outTranslate = o.other ? 1 : 0;

  DataHold hold;
  int32_t rc = HoldDataFile(o, hold);
  if (rc == 0) {
    // A change made between the first read and the lock: read again.
    uint8_t spin[4];
    if (ReadAt(o.fd, spin, 4, hdr::kSpinCntr) != 4) {
      CmdOutInfoString("Unable to access ISI spin counter!\n");
      rc = kRcNotIsi;
    }
  }
  std::vector<std::vector<uint8_t>> ddr;
  if (rc == 0) {
    // The keys go through the sort trains into the work file, so memory
    // stays bounded however large the index is. Equal keys come out in the
    // order of their records, as INDEX builds them.
    struct stat st;
    fstat(o.fd, &st);
    TreeWalk walk;
    walk.o = &o;
    walk.path.reserve(kWalkDepth);
    walk.limit = static_cast<uint64_t>(st.st_size) / kIsiSector + 1;
    rc = walk.Enter(o.sectorLfa ? kIsiRootTagSector : kIsiRootTagByte);
    b->keyLength = o.cbKey;
    b->itemLength = o.cbKey + 10;
    b->recordLength = MergeRecordLength(h);
    b->recordCount = 0;
    PlaceTrain();
    gWalk = &walk;
    if (rc == 0) rc = SortTrains(CompactReadTrain);
    gWalk = nullptr;
    if (rc == 0) rc = ReadDdrChain(o, ddr);
  }
  if (rc == 0 && !b->inPlace && !(b->compactFlags & kCompact2)) rc = RenameStoredCommand(o);
  if (rc == 0 && b->inPlace) rc = SaveBackup();

  if (rc == 0) {
    // The new tree's geometry: fill 100, sector LFAs unless the records
    // vary in length or are compressed.
    const uint8_t flag1 = h.Flag1();
    b->sectorMode = (flag1 & (kIsiF1Variable | kIsiF1Compressed)) ? 0 : 1;
    if (!b->sectorMode) h.SetFlag2(static_cast<uint8_t>(h.Flag2() & ~kIsiF2SectorMode));
    b->indexKeyLength = o.cbKey;
    b->entrySize = o.cbTotal;
    b->keysPerSector = 100 * ((kIsiSector - kIsiEntryHead) / o.cbTotal) / 100;
    b->skipDups = b->logDups = b->noDups = 0;
    b->dupFd = -1;
    if (AllocIndexLevels() != 0) {
      CmdOutInfoString("ISI buffer allocation failed.\n");
      rc = kRcNoMemory;
    }
  }
  if (rc == 0) {
    ResetIndexLevels();
    const uint32_t step = b->sectorMode ? 1 : kIsiSector;
    uint8_t empty[kIsiSector] = {};
    // Header and root as placeholders, then the DDR chain from 1536 on.
    uint64_t pos = kIsiDdrPos;
    b->deletedCount = 0;
    const bool keepDdr = !(h.Flag1() & (kIsiF1Append | kIsiF1Compressed | kIsiF1Variable));
    if (!keepDdr && h.DDRSector() != kIsiNone)
      CmdOutInfoString("Deleted Data Record sectors purged from ISI!");
    if (!keepDdr || ddr.empty()) {
      h.SetDDRSector(kIsiNone);
      if (!WriteSectorAt(o, b->outFd, pos, empty, false)) rc = IndexWriteFailure();
      pos += kIsiSector;
    } else {
      uint32_t deleted = 0;
      for (size_t i = 0; i < ddr.size() && rc == 0; ++i) {
        IsiDdr d{ddr[i].data()};
        deleted += d.Count();
        const uint64_t next = kIsiControlSize + i * kIsiSector;
        d.SetLink(i + 1 < ddr.size() ? static_cast<uint32_t>(b->sectorMode ? next / kIsiSector : next) : kIsiNone);
        if (!WriteSectorAt(o, b->outFd, pos, ddr[i].data(), false)) rc = IndexWriteFailure();
        if (i > 0) b->lastLfa += step;
        pos = i == 0 ? kIsiControlSize : pos + kIsiSector;
      }
      h.SetDDRSector(b->sectorMode ? kIsiDdrTagSector : kIsiDdrPos);
      h.SetDeletedCount(deleted);
      b->deletedCount = deleted;
    }
    if (rc == 0 && (!WriteHeaderTo(o, b->outFd) || !WriteSectorAt(o, b->outFd, kIsiRootPos, empty, true)))
      rc = IndexWriteFailure();
    if (rc == 0 && (ftruncate(b->outFd, static_cast<off_t>(pos)) != 0 ||
                    lseek(b->outFd, static_cast<off_t>(pos), SEEK_SET) != static_cast<off_t>(pos)))
      rc = IndexWriteFailure();
  }
  uint64_t count = 0;
  if (rc == 0) {
    // The merge hands every key to the tree writer.
    const int32_t r = DoFancyMerge();
    if (r == kRcTreeLevel || (r != 0 && !b->inPlace && r != kRcTagWrite)) rc = r;
    else if (r != 0) rc = kRcOutWrite;
    count = b->recordCount + (1000 - b->progressCountdown);
  }
  if (rc == 0) rc = FlushIndexLevels();
  if (rc == 0 && OutFlush(b->outFd) != 0) rc = IndexWriteFailure();
  if (rc == 0) {
    // The change counter moves on, never back to a value that another
    // process's cache may have seen.
    h.SetSpinCntr(h.SpinCntr() + 1);
    h.SetEndLFA(0);
    h.SetFreeSector(kIsiNone);
    h.SetRootSector(b->sectorMode ? kIsiRootTagSector : kIsiRootTagByte);
    if (!WriteHeaderTo(o, b->outFd) || fsync(b->outFd) != 0) rc = IndexWriteFailure();
  }
  if (rc == 0) {
    char templ[80];
    snprintf(templ, sizeof templ, "%%%su records, %%lu deleted entries\n", gLongLongFormat);
    CmdPrintf(templ, static_cast<unsigned long long>(count), static_cast<unsigned long>(b->deletedCount));
  }

  if (rc != 0 && b->inPlace && (b->compactFlags & kCompact4)) {
    if (CompactRestoreIsi() == 0) {
      CmdPrintf("ISI has been restored after fatal compact error for file: %s\n", b->inName);
      CompactCloseBackupIsi();
    } else {
      // The backup stays for the user; the index could not be brought back.
      CmdPrintf("ISI can not be restored after fatal compact error for file: %s\n", b->inName);
      CmdPrintf("The backup is kept as: %s\n", b->backupName);
      if (b->backupFd > 0) close(b->backupFd);
      b->backupFd = 0;
    }
  } else {
    CompactCloseBackupIsi();
  }
  if (rc != 0 && !b->inPlace && b->outFd >= 0) {
    CloseFd(&b->outFd);
    DeleteNamed(b->outName);
  }
  if (rc != 0) {
    switch (rc) {
      case kRcBackup: CmdOutInfoString("Unable to execute in place ISI compact operation!\n"); break;
      case kRcLock: CmdOutInfoString("Unable to execute ISI compact operation with locking!\n"); break;
      case kRcExclusive: CmdOutInfoString("Unable to execute ISI compact operation!\n"); break;
      case kRcOutWrite: CmdPrintf("WARNING!  %s failed writing output data!\n", b->cmdName); break;
      case kRcShortTree: CmdPrintf("WARNING!  %s failed reading temporary work file.\n", b->cmdName); break;
      case kRcDeep: CmdPrintf("WARNING!  %s failed reading input file %s.\n", b->cmdName, b->inName); break;
      case kRcOldCmd:
        CmdPrintf("%s %s.\n", "Invalid input ISI command line format found in file named: ", b->inName);
        break;
      case kRcNewCmd: CmdPrintf("%s\n", "Invalid input compact option command line (Internal)!"); break;
      case kRcCmdLong: CmdPrintf("%s\n", "New compact command line too long to store in ISI header!"); break;
      default: break;
    }
  }
  ReleaseDataFile(hold);
  b->compactDesc = nullptr;
  b->outTranslate = 0;
  return rc;
}

}  // extern "C"
