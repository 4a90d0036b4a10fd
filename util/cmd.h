// The command block of the SORT, INDEX and AAMDEX utilities: the one record
// that holds the whole state of a run, the records it is built of (key-table
// entries, selection terms, merge inputs), and the functions of the driver,
// the command parser, the file set-up and the record selection that work on
// it. One block per process, reached through pCmdData; one run at a time.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace zad {

constexpr uint32_t kOutBufSize = 262144;    // the single output buffer
constexpr uint32_t kInBlock = 65536;        // one data-file block
constexpr uint32_t kSpillOffset = 65537;    // spill area behind the look-ahead byte
constexpr uint32_t kSpillSize = 1024;       // selection texts reach 299 bytes past a block
constexpr uint32_t kInBufSize = kSpillOffset + kSpillSize;
constexpr uint32_t kJoinedRoom = 576;       // characters of the joined command text
constexpr int kMaxArgs = 123;               // arguments after argv[0]
constexpr int kKeyTableMax = 150;           // key-table entries
constexpr int kSelectionMax = 149;          // entries a selection may grow the table to
constexpr uint16_t kKeyEnd = 0xFFFF;        // key position of the table's end marker
constexpr int kPoptMax = 24;                // terms of a selection expression
constexpr int kMergeMax = 30;               // merge inputs (plus a terminator)
constexpr int kItemRoom = 160;              // the largest sort item: 10 + 150 key bytes
constexpr uint32_t kDefaultMemory = 1048576;
constexpr int32_t kDefaultTrains = 20000;
constexpr int32_t kMaxTrains = 16383;
constexpr uint32_t kStoredCmdRoom = 527;    // command text kept in the ISI header
constexpr uint32_t kTmpPathRoom = 260;
constexpr uint32_t kWorkNameRoom = 270;
constexpr uint32_t kNameField = 512;

// KeySpecEntry flags.
constexpr uint16_t kKsLastSigned = 0x01, kKsSigned = 0x02, kKsExpr = 0x04, kKsKey = 0x08,
                   kKsNotEq = 0x10, kKsEq = 0x20, kKsUpper = 0x40, kKsDesc = 0x80,
                   kKsOffset = 0x100;

// Selection kinds.
constexpr uint8_t kSelNone = 0, kSelDrop = 's', kSelDropExpr = 'S', kSelKeep = 'p',
                  kSelKeepExpr = 'P';

// Compaction flags.
constexpr uint32_t kCompact = 1, kCompact2 = 2, kCompact4 = 4, kCompactExclusive = 8,
                   kCompact16 = 16;

// Results of the utilities.
constexpr int32_t kRcTagWrite = -1, kRcNotInWindow = -2, kRcWorkRead = -3, kRcInputRead = -4,
                  kRcBadEor = -5, kRcDdrWrite = -8, kRcNoMemory = -9, kRcBadForm = -10,
                  kRcNoIniName = -11, kRcHelp = -12, kRcTreeLevel = -13, kRcShown = -20,
                  kRcCancel = -21, kRcUnresolvedOut = -100, kRcIsiOpen = -101,
                  kRcNotIsi = -102, kRcNoStoredCmd = -103, kRcIncomplete = -104,
                  kRcFirstBlock = -105, kRcCreateOut = -106, kRcNameLong = -107,
                  kRcRecLenField = -108, kRcCmdTooLong = -109, kRcWorkFile = -110,
                  kRcColumnLarge = -111, kRcKeySyntax = -112, kRcOverlap = -113,
                  kRcKeyBytes = -114, kRcSegments = -115, kRcUnresolvedIn = -116,
                  kRcSeqOpen = -117, kRcSelection = -118, kRcUnresolvedSeq = -119,
                  kRcOpenIn = -120, kRcSize = -121, kRcNameZ = -122, kRcNameFull = -123,
                  kRcFgv = -124, kRcSameFile = -126, kRcRecSize = -127, kRcConflict = -128,
                  kRcFill = -129, kRcReformat = -130, kRcReformatMem = -131,
                  kRcTagNoOut = -132, kRcFgNoLen = -133, kRcReformatNoOut = -134,
                  kRcTooManyP = -135, kRcUpperLate = -136, kRcTwoLengths = -137,
                  kRcTooLarge = -138, kRcTooMany = -156, kRcWorkWrite = -158,
                  kRcOptO = -159, kRcNoRecLen = -160, kRcLongRecord = -161,
                  kRcCompactOpt = -171;

}  // namespace zad

// One column of the key table: a key byte, a selection test, or both.
struct KeySpecEntry {
  uint16_t column;  // 0-based
  uint16_t keyPos;  // index of the key byte this column fills; 0xFFFF ends the table
  uint16_t flags;
  uint8_t match;
  uint8_t offset;
};

// One comparison of a selection expression.
struct PoptTerm {
  uint8_t kind;     // 1 first, 2 and, 3 or, 4 end
  uint32_t column;  // 0-based
  uint32_t length;
  const char* text;
  uint32_t op;      // 1 <, 2 >, 3 =, 4 !=, 5 <=, 6 >=
  uint32_t state;   // 0 not evaluated, 1 false, 2 true
};

// One input of a merge group.
struct MergeInput {
  uint8_t* cur;
  uint8_t* block;
  uint64_t nextRead;
  int32_t itemsLeft;
  uint8_t* window;
  uint64_t winStart, winEnd;
  uint32_t winCap;
  uint32_t winLoaded;
};

struct CmdBlock {
  KeySpecEntry keys[zad::kKeyTableMax + 1];
  MergeInput merge[zad::kMergeMax + 1];
  uint8_t aamHeader[768];
  void* prevEntryPtr;
  PoptTerm popt[zad::kPoptMax + 1];
  uint16_t segments[32][2];
  uint8_t selImage[40];
  void* curItem;
  void* ddrBuffer;
  void* ddrTrailer;
  void* levelTrailers[16];
  void* compactDesc;
  void* compactFcb;
  FILE* log;
  void* aamBits;
  void* aamHash;
  char* argv[zad::kMaxArgs + 2];
  uint32_t* pointerList;  // item indexes of the current train
  void* dupLineEnd;
  uint8_t* outFill;
  char* joined;
  char* pathList;
  uint8_t* sortMem;
  char* workName[2];
  void* backupBuf;
  int32_t (*outputFn)(uint8_t* item);
  KeySpecEntry* keyCursor;
  uint64_t* trainTable;
  uint64_t* trainWrite;
  uint64_t* trainRead;
  void* levelSectors[16];  // [0] holds the one allocation of the level buffers
  char* aamCmdBuf;
  uint8_t* inBuf;
  uint8_t* outBuf;
  uint8_t* spare;
  uint8_t* inCursor;
  uint8_t* reformatBuf;
  uint8_t* tabBuf;
  uint8_t* smallestItem;
  uint8_t* secondItem;
  char* iniCursor;
  char* iniLine;
  uint8_t* aamUpper;
  uint64_t recordCount;
  uint64_t workOffset;
  uint64_t recordPos;
  uint64_t nextRead;
  uint64_t selectedBytes;
  uint32_t aamCounter;
  uint8_t prevLast[zad::kItemRoom];
  uint32_t memObtained;
  uint32_t memLimit;
  uint32_t lastLfa, sectorSize, ddrPerSector;
  uint32_t aamCounters[3];
  uint32_t deletedCount;
  int32_t itemsLeft;
  uint32_t outRoom;
  uint32_t fillPercent;
  uint32_t dupCount, ignoredCount;
  uint32_t headerSize, ddrPos, sectorLess12, sectorLess8, lastDdrLfa;
  uint32_t keyLength;
  uint32_t itemLength;
  uint32_t itemsPerTrain;
  int32_t bytesLeft;
  uint32_t indexKeyLength, entrySize, keysPerSector;
  uint32_t recLenOption;
  uint32_t progressCountdown;
  int32_t trainCount;
  // Descriptors: -1 when closed (backup and data-file lock: 0 when unused).
  int32_t dupFd, work1Fd, work2Fd, inFd, outFd, backupFd, lockFd;
  int32_t argc;
  int32_t indexSelCount;
  int32_t iniCount;
  int32_t mergeReadFd, mergeWriteFd;
  int32_t keyCount;
  uint32_t keyBytes;
  uint32_t bytesInBuffer;
  int32_t trainLimit;
  uint32_t smallestInput, secondInput;
  uint32_t recordLength;
  uint32_t sortMethod;
  int32_t curLevel, highLevel;
  uint32_t reformatStart[256];
  uint32_t reformatLen[256];
  uint32_t reformatWidest, reformatLength;
  uint32_t compactFlags;
  uint8_t prevEntry[164];
  uint8_t isIndex, isSort;
  uint8_t logOpenedHere;
  uint8_t outTranslate, aamFlag;
  uint8_t tagLength;
  uint8_t selKind;
  uint8_t descending;
  uint8_t progressLines;
  uint8_t selCount;
  uint8_t logIsTerminal;
  uint8_t character;
  uint8_t inPlace;
  uint8_t savedKey[151];
  // Option flags.
  uint8_t debug, upper, spaceFound, expandTabs, optY, optQ, optS, optV, optW, varFound,
      dataCreated, posInvalid, longFound;
  char backupName[zad::kNameField];
  char compactDataName[zad::kNameField];
  char scratchName[zad::kNameField];
  char outName[zad::kNameField];
  char inName[zad::kNameField];
  // Name parts as _splitpath makes them; each holds any part of a name.
  char inDrive[3], inDir[zad::kNameField], inFname[zad::kNameField], inExt[zad::kNameField];
  char outDrive[3], outDir[zad::kNameField], outFname[zad::kNameField],
      outExt[zad::kNameField];
  char cmdName[9];
  uint8_t shortFound;
  uint8_t selPasses;
  char dupName[300];
  uint8_t seqLoaded;
  uint8_t seqTable[512];  // the sequence-file name, then its 256-byte table
  // INDEX flags.
  uint8_t optG, logDups, skipDups, silentSkip, sectorMode, noDups, fixedLen, header2Flag,
      indexSpare;
  char storedCmd[528];
  char tmpPath[zad::kTmpPathRoom];
  char envValue[4097];
  uint8_t quoteKind[zad::kMaxArgs + 1];
  // End-of-record state.
  uint8_t savedEorLen, offsetPending, negSeen, offsetValue, eorBits, eorLen, eor1, eor2;
  uint8_t extSep, extLen;
  char msg[300];
  // INDEX and SORT switches.
  uint8_t optI, compactLock, signedNum, optR, nameOnly;
  char iniName[256];
  char literals[1000];
  uint8_t iniState[1 + 901];
  uint8_t aamMask, lowerNames, aamDontCare;
  uint8_t aamRow[256];
  char aamXlatName[160];
  uint8_t aamXlat[256];
};

extern "C" {
extern CmdBlock* pCmdData;
extern char* gCmdLine;
extern int32_t gRecCountTimeOut;
extern uint8_t nullSk[12];
extern const char operCancel[];
extern const char gLongLongFormat[];
extern char gFormat[300];

// The driver.
int32_t FhSortIndex(int32_t argc, char** argv, char* commandText, const char* managerAddress,
                    FILE* log, int32_t isSort);
void FhCmdRecTimeOut(int32_t seconds);
void FhCmdCleanup(void);
void CmdCloseAllFiles(uint8_t failed);
void CmdCloseLog(void);
void CmdFreeBuffers(void);
void CmdInitDefaults(void);
void CmdHelp(void);
// A program's own usage text, printed by CmdHelp (the library has none), and
// the version text of the banner a program writes at the start of a run.
extern void (*gCmdUsage)(void);
extern const char* gCmdVersion;

// The command parser and the file set-up.
int32_t parseMain(char* text);
int32_t sortOpen(void);
int32_t WriteCmdLine(void);
int32_t CheckEorType(int32_t fd, uint8_t* buffer, uint32_t size);
int32_t AddKeyColumns(uint32_t first, uint32_t last);
int32_t AddMatchSpec(char** cursor);
int32_t ParseReformat(char** cursor, char delimiter);
void swap(void* a, void* b, uint32_t n);

// Record selection expressions.
KeySpecEntry* GetPopt(char** cursor);
uint32_t GetCol(char** cursor);
uint32_t GetPoptOp(char** cursor);
uint32_t GetPoptText(char** cursor);
uint32_t GetPoptLink(char** cursor);
void ChkPopt(const uint8_t* record, uint32_t column);
uint32_t ChkPoptTerm(PoptTerm* term, const uint8_t* record, uint32_t column);
uint32_t GetState(void);
void ClearPoptState(void);

// The jobs the driver runs after a successful parse.
int32_t SortMain(void);
int32_t indexMain(uint32_t keyLength, uint32_t entrySize);
int32_t CompactIndex(void);
// The INDEX tree writer: a deleted record at the block's record position
// goes to the deleted-record list; the current item's key into the tree.
int32_t InsertDDRN(void);
int32_t InsertKey(int32_t level);
uint32_t hugemem(uint32_t size);
int32_t fillInputBuffer(int32_t fd);
int32_t CreateSubList(void);
uint32_t SortSubList(void);
void ShellSortList(uint32_t first, uint32_t last);
void QuickSortList(uint32_t first, uint32_t last);
int32_t faster(const uint8_t* a, const uint8_t* b);
int32_t SaveSortedSub(void);
int32_t DoFancyMerge(void);
uint32_t SelectMergeInput(void);
int32_t PreLoadBuffer(int32_t fd, uint32_t input);
int32_t CopyRecord(uint8_t* item);
int32_t ReformatRecord(uint8_t* item);
int32_t WriteTagRecord(uint8_t* item);

// Support services.
void BreakUpCmdLine(char* text);
uint32_t CmdOutInfoString(const char* text);
uint32_t CmdOutInfoStringCan(const char* text);
int32_t OutWrite(int32_t fd, const void* data, uint32_t length);
int32_t OutFlush(int32_t fd);
void _splitpath(const char* path, char* drive, char* dir, char* name, char* ext);
void _makepath(char* out, const char* drive, const char* dir, const char* name,
               const char* ext);
int32_t VorStrCmp(const char* a, const char* b);
uint32_t getDBPATH(const char* list, char* out);
uint32_t FindFile(const char* name, char* dirOut, const char* pathList);
int32_t CreateExclusiveEx(const char* name, uint32_t flag);
int32_t CreateExclusive(const char* name);
void ctimex(uint32_t seconds, char* out);
}

namespace zad {
// The block's argument count after BreakUpCmdLine when the text held more
// arguments than the vector has room for.
constexpr int32_t kArgsOverflow = -1;
// Allocates the command block when pCmdData is null (a program may point it
// at a block of its own instead, which FhCmdCleanup then leaves alone):
// false when there is no memory.
bool CmdBlockAllocate();
// Joins the block's arguments from first on into the joined-text buffer, as
// the parser reads them: false when the text does not fit.
bool JoinArgs(int32_t first, int32_t argc);
// The key-table entry of a 0-based column, appended (column set, everything
// else clear) when there is none; null when appending would make the table
// hold more than limit entries.
KeySpecEntry* KeyEntryFor(uint32_t column, int32_t limit);
// Writes a formatted message through CmdOutInfoString.
uint32_t CmdPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same through CmdOutInfoStringCan.
uint32_t CmdPrintfCan(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes n bytes at fd, retrying partial writes and interrupted calls:
// true when all were written.
bool WriteAll(int32_t fd, const void* data, size_t n);
// Reads up to n bytes at offset pos, retrying interrupted calls: the bytes read,
// -1 on an error.
int64_t ReadAt(int32_t fd, void* data, size_t n, uint64_t pos);
// The fields of a sort item: the record's position (u64) and length (u16)
// in the machine's byte order; a sentinel's position is all ones.
inline uint64_t ItemPos(const uint8_t* item) {
  uint64_t v;
  __builtin_memcpy(&v, item, 8);
  return v;
}
inline uint16_t ItemLen(const uint8_t* item) {
  uint16_t v;
  __builtin_memcpy(&v, item + 8, 2);
  return v;
}
inline bool IsSentinel(const uint8_t* item) { return ItemPos(item) == ~uint64_t{0}; }
// Compares two keys of n bytes as unsigned bytes: -1, 0 or 1. Keys are
// short, so eight bytes are compared at a time without a library call.
inline int CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t n) {
  while (n >= 8) {
    uint64_t x, y;
    __builtin_memcpy(&x, a, 8);
    __builtin_memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    a += 8;
    b += 8;
    n -= 8;
  }
  for (; n; --n, ++a, ++b)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}
// The first eight bytes of a key of n bytes as a big-endian number, zeros
// behind a shorter key: two keys whose heads differ compare as their heads.
inline uint64_t KeyHead(const uint8_t* key, uint32_t n) {
  uint64_t v = 0;
  if (n >= 8) __builtin_memcpy(&v, key, 8);
  else __builtin_memcpy(&v, key, n);
  return __builtin_bswap64(v);
}
// The first key bytes that every item of the current sort shares, found as
// the trains are put in order: the merge compares the bytes behind them first.
extern uint32_t gSharedKeyBytes;
// How the engine runs when it is built into a program of its own (vorindex)
// instead of the library; a program sets it before it calls FhSortIndex, and
// left as it is the engine is the library's. In a program:
// - names are used as the command line gives them (no internal current
//   directory in front), a leading '$' is no macro, and a per-user block
//   never replaces the default extensions;
// - variables come from the utility's ini file and the process environment,
//   without asking a host, and no host is asked whether to stop: the program's
//   own stop flag is polled at the same points instead;
// - the sort work area is taken through the program's call and never given
//   back;
// - the command is INDEX whatever the caller asks for.
struct CmdProgram {
  bool active = false;
  // True when the run is to stop (an interrupt); null: never.
  bool (*stopRequested)() = nullptr;
  // Takes size bytes of sort work area, or null when refused.
  void* (*takeWorkArea)(uint32_t size) = nullptr;
};
extern CmdProgram gCmdProgram;
// A name as the utilities open it: in the library a relative name gets the
// internal current directory in front, in a program it stays as given.
std::string CmdFullName(const char* name);
// The same in place in a buffer of size bytes; a name that would not fit
// stays as it is.
void CmdInsertCurDir(char* buffer, uint32_t size);
// The host's information callback with value, as the utilities ask it: its
// answer (non-zero: stop the run); in a program the program's stop flag.
uint32_t CmdAskHost(void* value);
// A program's sort work area of at least size bytes: the one it took before
// when that is large enough, else a new one through takeWorkArea (malloc
// without it); null when refused.
uint8_t* ProgramWorkArea(uint32_t size);
// True when p is the program's work area, which the release of the buffers
// leaves alone.
bool IsProgramWorkArea(const void* p);
// Lays out the sort memory for trains of items of the block's item length:
// the items per train and the pointer list behind the items.
void PlaceTrain();
// The first stage of a sort: trains filled by fill (0: a full train and
// more to come, -1: the last train, below -1: a failure, returned), each
// sorted and saved to the work file, which ends with a sentinel. 0, the
// fill's failure, -21 (cancelled), -156 (too many trains) or -158.
int32_t SortTrains(int32_t (*fill)());
// Copies text into out (room bytes), cut to room - 1 characters.
void CopyText(char* out, size_t room, const char* text);
// Closes a descriptor field and marks it closed: 0, or -1 when the close failed.
int32_t CloseFd(int32_t* fd);
// Deletes a file by name with the internal current directory in front.
int32_t DeleteNamed(const char* name);
// The block's scratch name: name with the internal current directory in front.
const char* Scratch(const char* name);
}  // namespace zad
