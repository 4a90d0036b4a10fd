// INDEX: builds a new ISI index over a data file in one pass. The sort
// engine reads the data file (deleted records go to InsertDDRN) and delivers
// the keys in ascending order to InsertKey, which appends each to the tree
// built bottom-up: a level sector is written the moment it is full and the
// key climbs to the level above with that sector as its smaller-keys child.
// At the end the partly filled levels, the root, the newest DDR sector and
// the header are written.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "index/isi/isi_format.h"
#include "util/cmd.h"
#include "util/index_internal.h"

using namespace zad;

namespace {

constexpr uint32_t kLevelsRoom = (kIndexLevels + 1) * kIsiSector;
constexpr uint32_t kCtrlZ = 0x1A;

bool gHavePrevious = false;  // the first key is never a duplicate
uint32_t gKeysSincePoll = 0;
constexpr uint32_t kPollEvery = 4096;

uint8_t* LevelSector(int32_t level) { return static_cast<uint8_t*>(pCmdData->levelSectors[level]); }

uint32_t LfaStep() { return pCmdData->sectorMode ? 1 : kIsiSector; }

// The capacity of a tree of 16 levels: (k + 1)^16 - 1.
uint64_t TreeCapacity() {
  uint64_t cap = 1;
  for (int i = 0; i < kIndexLevels; ++i) cap *= static_cast<uint64_t>(pCmdData->keysPerSector) + 1;
  return cap - 1;
}

void WriteDupFile(const std::string& text) {
  CmdBlock* b = pCmdData;
  if (b->dupFd >= 0) WriteAll(b->dupFd, text.data(), text.size());  // a failure here changes nothing else
}

// The line of a duplicate key: its record's byte position and the key bytes
// as they are (a key may hold any byte, so it is never formatted as a string).
void DuplicateLine(const uint8_t* item, bool ignored) {
  CmdBlock* b = pCmdData;
  if (b->silentSkip) return;
  char templ[64], head[64];
  snprintf(templ, sizeof templ, ignored ? "Duplicate Key ignored at:%%16%sX Key:" : "Duplicate Key at:%%16%sX Key:",
           gLongLongFormat);
  snprintf(head, sizeof head, templ, static_cast<unsigned long long>(ItemPos(item)));
  std::string line(head);
  line.append(reinterpret_cast<const char*>(item + 10), b->indexKeyLength);
  line += ' ';
  if (b->logDups) WriteDupFile(line + "\r\n");
  if (b->noDups) CmdOutInfoString((line + "\n").c_str());
}

void LevelLimit() {
  char templ[160], text[200];
  snprintf(templ, sizeof templ,
           "\nError! Tree level limit (%%d) can only support %%%su records for this ISI file! ",
           gLongLongFormat);
  snprintf(text, sizeof text, templ, kIndexLevels, static_cast<unsigned long long>(TreeCapacity()));
  WriteDupFile(std::string(text) + "\r\n");
}

// The last DDR sector of a chain: marks and the link to the one before.
void CloseDdrSector(uint8_t* d) {
  IsiDdr ddr{d};
  ddr.SetMarkers();
  ddr.SetLink(pCmdData->lastDdrLfa);
}

// The data file's length without a trailing Ctrl-Z, and with it.
bool DataLength(uint64_t* withoutEof, uint64_t* whole) {
  CmdBlock* b = pCmdData;
  struct stat st;
  if (fstat(b->inFd, &st) != 0) return false;
  *whole = *withoutEof = static_cast<uint64_t>(st.st_size);
  if (*whole > 0) {
    uint8_t last = 0;
    if (ReadAt(b->inFd, &last, 1, *whole - 1) == 1 && last == kCtrlZ) --*withoutEof;
  }
  return true;
}

// The data file name kept in the header: the last part only with option "z",
// else the whole name less a drive prefix.
std::string StoredDataName() {
  CmdBlock* b = pCmdData;
  const char* name = b->inName;
  if (b->nameOnly) {
    if (const char* slash = strrchr(name, '/')) name = slash + 1;
  } else if (name[0] && name[1] == ':') {
    name += 2;
  }
  return std::string(name).substr(0, hdr::kDataNameMax);
}

int32_t WriteHeader() {
  CmdBlock* b = pCmdData;
  const uint32_t eor = b->optG ? b->savedEorLen : b->eorLen;
  if (b->recordLength == 0 || b->recordLength <= eor) {
    CmdOutInfoString("\aNull file must have record length on command line\n");
    b->mergeWriteFd = b->outFd;
    return kRcNullFile;
  }
  const uint32_t recLen = b->recordLength - eor;
  uint8_t flag1 = b->eorBits;
  if (b->fixedLen && !b->optG) flag1 |= kIsiF1Binary;
  if (b->upper) flag1 |= kIsiF1Fold;
  if (b->noDups) flag1 |= kIsiF1NoDup;
  if (b->optS) flag1 |= 0x2A;
  else if (b->optV) flag1 |= 0x22;
  else if (b->optW || b->selKind != kSelNone) flag1 |= kIsiF1Append;
  const uint8_t flag2 = static_cast<uint8_t>((b->sectorMode ? kIsiF2SectorMode : 0) | b->header2Flag);

  uint8_t control[kIsiControlSize];
  IsiInitControl(control, IsiNewIndex{flag1, flag2, static_cast<uint16_t>(recLen),
                                       static_cast<uint16_t>(b->indexKeyLength), false});
  IsiHeader h{control};
  uint64_t dataLen = 0, whole = 0;
  if (!DataLength(&dataLen, &whole)) return IndexWriteFailure();
  // A last record without its end-of-record bytes still counts as a record:
  // the next record number rounds up so that no write lands on it.
  h.SetNextSeqDRN(b->sectorMode ? static_cast<uint32_t>((dataLen + b->recordLength - 1) / b->recordLength)
                                : static_cast<uint32_t>(whole));
  h.SetDDRSector(b->lastDdrLfa);
  h.SetRecordCount(static_cast<uint32_t>(b->recordCount - b->ignoredCount));
  h.SetDeletedCount(b->deletedCount);
  memcpy(control + hdr::kCriteria, b->selImage, sizeof b->selImage);
  for (uint32_t i = 0; i < hdr::kSegmentCount; ++i) h.SetSeg(i, b->segments[i][0], b->segments[i][1]);
  const std::string name = StoredDataName();
  memcpy(h.DataName(), name.c_str(), name.size() + 1);
  CopyText(h.Command(), hdr::kCommandMax + 1, b->storedCmd);
  if (lseek(b->outFd, 0, SEEK_SET) != 0 || !WriteAll(b->outFd, control, kIsiHeaderSize))
    return IndexWriteFailure();
  return 0;
}

void ReportInput() {
  CmdBlock* b = pCmdData;
  if (b->dupCount) CmdPrintf("Data file has %u duplicate key entries.\n", b->dupCount);
  if (!b->varFound) {
    if (b->spaceFound) CmdOutInfoString("Data file has space compression.\n");
  } else if (b->spaceFound) {
    CmdOutInfoString("Data file has variable length records and space compression.\n");
  } else if (b->posInvalid && !b->optV) {
    CmdOutInfoString("Data file record encountered with position invalid for fixed length records.\n");
  } else {
    CmdOutInfoString("Data file has variable length records.\n");
  }
  if (b->varFound && b->longFound) CmdOutInfoString("Record longer than maximum record length was found.\n");
}

}  // namespace

namespace zad {

int32_t IndexWriteFailure() {
  const int err = errno;
  CmdPrintf("\n%s%d\n", "Unable to write segment of index file. Errno=", err);
  pCmdData->mergeWriteFd = pCmdData->outFd;
  return kRcOutWrite;
}

void ResetIndexLevels() {
  CmdBlock* b = pCmdData;
  b->highLevel = b->curLevel = 0;
  b->lastDdrLfa = kIsiNone;
  b->lastLfa = b->sectorMode ? kIsiDdrTagSector : kIsiDdrPos;
  b->dupCount = b->ignoredCount = 0;
  memset(b->prevEntry, 0, sizeof b->prevEntry);
  gHavePrevious = false;
}

int32_t FlushIndexLevels() {
  CmdBlock* b = pCmdData;
  uint32_t child = 0;
  for (int32_t level = 0; level < b->highLevel; ++level) {
    b->curLevel = level;
    IsiTree s{LevelSector(level)};
    s.SetLGmax(child);
    if (s.Count() != 0) {
      const int32_t lfa = FlushLevelSector();
      if (lfa == kRcFlushFailed) return kRcOutWrite;
      child = static_cast<uint32_t>(lfa);
    }
  }
  if (OutFlush(b->outFd) != 0) return IndexWriteFailure();
  if (lseek(b->outFd, kIsiRootPos, SEEK_SET) != static_cast<off_t>(kIsiRootPos)) return kRcOutWrite;
  b->curLevel = b->highLevel;
  IsiTree{LevelSector(b->highLevel)}.SetLGmax(child);
  if (FlushLevelSector() == kRcFlushFailed) return kRcOutWrite;
  return 0;
}

}  // namespace zad

extern "C" {

int32_t AllocIndexLevels(void) {
  CmdBlock* b = pCmdData;
  if (b->levelSectors[0] == nullptr) {
    auto* all = static_cast<uint8_t*>(CmdMalloc(kLevelsRoom));
    if (all == nullptr) return 1;
    b->levelSectors[0] = all;
  }
  auto* all = static_cast<uint8_t*>(b->levelSectors[0]);
  memset(all, 0, kLevelsRoom);
  for (int i = 0; i < kIndexLevels; ++i) {
    b->levelSectors[i] = all + i * kIsiSector;
    b->levelTrailers[i] = all + i * kIsiSector + sec::kCount;
    IsiTree{all + i * kIsiSector}.SetLevel(static_cast<uint16_t>(i));
  }
  b->ddrBuffer = all + kIndexLevels * kIsiSector;
  b->ddrTrailer = all + kIndexLevels * kIsiSector + sec::kDdrLink;
  return 0;
}

int32_t FlushLevelSector(void) {
  CmdBlock* b = pCmdData;
  uint8_t* s = LevelSector(b->curLevel);
  int32_t r;
  if (b->outTranslate) {
    uint8_t copy[kIsiSector];
    memcpy(copy, s, kIsiSector);
    XlatIsiTree(static_cast<IsiDescriptor*>(b->compactDesc), copy);
    r = OutWrite(b->outFd, copy, kIsiSector);
  } else {
    r = OutWrite(b->outFd, s, kIsiSector);
  }
  if (r != 0) {
    IndexWriteFailure();
    return kRcFlushFailed;
  }
  IsiTree{s}.SetCount(0);
  b->lastLfa += LfaStep();
  return static_cast<int32_t>(b->lastLfa);
}

int32_t InsertKey(int32_t child) {
  CmdBlock* b = pCmdData;
  // The host (or a program's interrupt) may end a long build between keys.
  if (child == 0 && (++gKeysSincePoll & (kPollEvery - 1)) == 0 &&
      CmdAskHost(const_cast<char*>("")) != 0)
    return kRcCancel;
  uint8_t* s = LevelSector(b->curLevel);
  const uint32_t n = IsiTree{s}.Count();
  const uint8_t* item = static_cast<const uint8_t*>(b->curItem);
  const uint8_t* key = item + 10;
  const uint32_t keyLength = b->indexKeyLength, size = b->entrySize;
  const bool same = gHavePrevious && memcmp(key, b->prevEntry + sec::kEntKey, keyLength) == 0;
  if (n != b->keysPerSector) {
    uint16_t dupId = 0;
    if (same) {
      DuplicateLine(item, b->skipDups != 0);
      if (b->skipDups) {
        ++b->ignoredCount;
        return 0;
      }
      dupId = static_cast<uint16_t>(IsiEntry{b->prevEntry}.DupId() + 1);
      ++b->dupCount;
    }
    uint8_t* e = s + n * size;
    memset(e, 0, size);
    IsiEntry entry{e};
    const uint64_t pos = ItemPos(item);
    const uint16_t len = ItemLen(item);
    entry.SetDrn(b->sectorMode ? static_cast<uint32_t>(len ? pos / len : 0) : static_cast<uint32_t>(pos));
    entry.SetLessThan(static_cast<uint32_t>(child));
    entry.SetDupId(dupId);
    entry.SetRecLen(len);
    memcpy(entry.Key(), key, keyLength);
    IsiTree{s}.SetCount(static_cast<uint8_t>(n + 1));
    memcpy(b->prevEntry, e, size);
    gHavePrevious = true;
    return 0;
  }
  if (child == 0 && b->skipDups && same) {
    DuplicateLine(item, true);
    ++b->ignoredCount;
    return 0;
  }
  IsiTree{s}.SetLGmax(static_cast<uint32_t>(child));
  const int32_t written = FlushLevelSector();
  if (written == kRcFlushFailed) return kRcFlushFailed;
  ++b->curLevel;
  if (b->curLevel > b->highLevel) b->highLevel = b->curLevel;
  if (b->curLevel >= kIndexLevels) {
    b->curLevel = b->highLevel = kIndexLevels - 1;
    LevelLimit();
    return kRcTreeLevel;
  }
  return InsertKey(written);
}

int32_t InsertDDRN(void) {
  CmdBlock* b = pCmdData;
  if (b->optW) return 0;  // append mode keeps no list of deleted records
  uint8_t* d = static_cast<uint8_t*>(b->ddrBuffer);
  IsiDdr ddr{d};
  if (ddr.Count() == kIsiDdrMax) {
    CloseDdrSector(d);
    b->lastLfa += LfaStep();
    b->lastDdrLfa = b->lastLfa;
    if (!WriteAll(b->outFd, d, kIsiSector)) {
      IndexWriteFailure();
      return kRcDdrWrite;
    }
    memset(d, 0, kIsiSector);
  }
  const uint32_t count = ddr.Count();
  ddr.SetDrn(count, b->sectorMode ? static_cast<uint32_t>(b->recordLength ? b->recordPos / b->recordLength : 0)
                                  : static_cast<uint32_t>(b->recordPos));
  ddr.SetCount(static_cast<uint16_t>(count + 1));
  return 0;
}

int32_t indexMain(uint32_t keyLength, uint32_t entrySize) {
  CmdBlock* b = pCmdData;
  b->indexKeyLength = keyLength;
  b->entrySize = entrySize;
  b->keysPerSector = b->fillPercent * ((kIsiSector - kIsiEntryHead) / entrySize) / 100;
  // A sector must take two keys, or every key climbs a level of its own.
  if (b->keysPerSector < 2) {
    CmdOutInfoString("Invalid Max sector fill percent specification\n");
    return kRcFill;
  }
  if (AllocIndexLevels() != 0) {
    CmdOutInfoString("ISI buffer allocation failed.\n");
    return kRcNoMemory;
  }
  ResetIndexLevels();
  const uint8_t zero[kIsiControlSize] = {};
  if (lseek(b->outFd, 0, SEEK_SET) != 0 || !WriteAll(b->outFd, zero, sizeof zero)) return IndexWriteFailure();

  if (int32_t r = SortMain()) return r;

  if (int32_t r = FlushIndexLevels()) return r;
  uint8_t* d = static_cast<uint8_t*>(b->ddrBuffer);
  if (IsiDdr{d}.Count() != 0) {
    CloseDdrSector(d);
    b->lastDdrLfa = b->sectorMode ? kIsiDdrTagSector : kIsiDdrPos;
    if (OutWrite(b->outFd, d, kIsiSector) != 0) return IndexWriteFailure();
  }
  if (OutFlush(b->outFd) != 0) return IndexWriteFailure();
  if (int32_t r = WriteHeader()) return r;
  ReportInput();
  return 0;
}

}  // extern "C"
