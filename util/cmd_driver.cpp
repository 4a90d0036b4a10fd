// The SORT and INDEX driver FhSortIndex: the command block's life, the
// pre-options that steer a run (log, sort method, debug, ini file, memory,
// trains), the joining of the remaining arguments for the parser, the job
// (compaction, INDEX build or SORT), and the closing, deleting and messages
// that its outcome asks for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/config.h"
#include "core/errors.h"
#include "core/names.h"
#include "util/cmd.h"
#include "util/cmd_internal.h"
#include "util/support.h"

using namespace zad;

// The data-manager client runs remote commands.
extern "C" int32_t FhManSortIndex(char* commandText, const char* managerAddress, uint8_t mode,
                                  uint8_t aamdex);

extern "C" {
// The one command block that the functions here work through. FhSortIndex clears it at the start
// of a run and leaves it allocated afterwards, until FhCmdCleanup lets it go.
CmdBlock* pCmdData = nullptr;
// Set when the command came as one text, null when it came as an argument array. The quoteKind
// entries are consulted only while this is set.
char* gCmdLine = nullptr;
int32_t gRecCountTimeOut = 0;
uint8_t nullSk[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const char operCancel[] = "The operation was canceled by the user!\n";
const char gLongLongFormat[] = "ll";
char gFormat[300];
}

namespace {

CmdBlock* gOwnedBlock = nullptr;  // the block the utilities allocated themselves

constexpr uint32_t kMemoryFloor = 8192;  // two items per train and a merge block per input


// Codes without a text of their own fall back to the block's msg, which must be filled before the
// call. FhSortIndex does that for kRcCmdTooLong when the joined text is too long. That fallback
// pointer lies inside the block, so use it before the block is cleared or freed.
const char* ParseMessage(int32_t rc) {
  switch (rc) {
    case kRcIncomplete: return "The command line is incomplete.  Use -? option.";
    case kRcNameLong: return "One of the filenames is too long.";
    case kRcRecLenField: return "Invalid record length specification.";
    case kRcWorkFile: return "One of the temporary files could not be opened.";
    case kRcColumnLarge: return "A key specification is too large.";
    case kRcKeySyntax: return "Invalid key specification syntax.";
    case kRcOverlap: return "Overlapping keys are not allowed.";
    case kRcKeyBytes: return "Too many key bytes have been selected in each record.";
    case kRcSegments: return "Cannot use more than 32 key specifications!";
    case kRcSelection: return "Invalid primary key information.";
    case kRcFgv: return "Conflicting utility options specified. (f, s, & v).";
    case kRcSameFile: return "The Output file name can not be same as Input name.";
    case kRcRecSize: return "Record size not valid for file length found.";
    case kRcConflict: return "Conflicting key options.";
    case kRcFill: return "Invalid Max sector fill percent specification";
    case kRcReformat: return "Invalid reformat specification syntax!";
    case kRcReformatMem: return "Insufficient memory to support Reformat option!";
    case kRcTagNoOut: return "Output file not specified for tag file specification.";
    case kRcFgNoLen: return "Options '-f or -g' require record length specification.";
    case kRcReformatNoOut: return "Output file not specified for reformat file specification!";
    case kRcTooManyP: return "Cannot use more than 10 'P' option parameters!";
    case kRcUpperLate: return "Uppercase option must be given prior to key specifications.";
    case kRcTwoLengths: return "Conflicting record length specifications.";
    case kRcTooLarge: return "File too large to use space compression or variable length records.";
    case kRcOptO: return "Invalid 'O' option value!";
    case kRcLongRecord: return "A record longer than 65533 bytes was found.";
    case kRcCompactOpt: return "Invalid compact option!";
    default: return pCmdData->msg;
  }
}

// The messages of a failed INDEX build or SORT.
void JobFailureMessages(int32_t rc) {
  CmdBlock* b = pCmdData;
  if (rc == kRcWorkRead) CmdPrintf("WARNING!  %s failed reading temporary work file.\n", b->cmdName);
  if (rc == kRcInputRead || rc == kRcBadEor)
    CmdPrintf("WARNING!  %s failed reading input file %s.\n", b->cmdName, b->inName);
  if (rc == kRcBadEor)
    CmdPrintf("Invalid EOR found for record starting at byte offset: %d.\n",
              static_cast<int32_t>(static_cast<uint32_t>(b->recordPos)));
  if (rc == kRcLongRecord) {
    CmdOutInfoString("A record longer than 65533 bytes was found.");
  } else if (b->isIndex && rc == kRcNoMemory) {
    // The allocation failure has said so already.
  } else if (b->isIndex && rc == kRcTreeLevel) {
    char templ[160];
    // The format is made in two steps. This call turns %%d into %d and %%%su into %llu, and the
    // CmdPrintf below then fills in the level limit and the record count.
    snprintf(templ, sizeof templ,
             "\nError! Tree level limit (%%d) can only support %%%su records for this ISI file! ",
             gLongLongFormat);
    CopyText(gFormat, sizeof gFormat, templ);
    // A full tree of 16 levels with n keys per sector and n + 1 branches holds (n + 1)^16 - 1
    // keys. With 3 keys per sector that is 4^16 - 1 = 4294967295.
    uint64_t cap = 1;
    for (int i = 0; i < 16; ++i) cap *= static_cast<uint64_t>(b->keysPerSector) + 1;
    CmdPrintf(gFormat, 16, static_cast<unsigned long long>(cap - 1));
  } else {
    // The output is named unless the merge was writing to a work file: mergeWriteFd then equals
    // that file's descriptor. It is -1 outside a merge, hence the test for >= 0 before the
    // comparison.
    const char* name = b->outName;
    if (b->mergeWriteFd >= 0 && b->mergeWriteFd == b->work1Fd && b->workName[0])
      name = b->workName[0];
    else if (b->mergeWriteFd >= 0 && b->mergeWriteFd == b->work2Fd && b->workName[1])
      name = b->workName[1];
    CmdPrintf("WARNING!  %s failed writing to file %s.\n", b->cmdName, name);
  }
}

// ctime_r gives text such as "Thu Jan  1 00:00:00 1970", where the time of day is the 8 characters
// from offset 11. The caller's buffer must hold 9 bytes with the NUL.
void ClockText(time_t t, char* out) {
  char text[32];
  ctime_r(&t, text);
  memcpy(out, text + 11, 8);
  out[8] = 0;
}

// Makes the output the input's file: the data reach the disk before the
// name moves, and the rename replaces the input in one step.
int32_t ReplaceInput() {
  CmdBlock* b = pCmdData;
  if (b->debug) CmdPrintf("Renaming %s to %s\n", b->outName, b->inName);
  std::string from = CmdFullName(b->outName), to = CmdFullName(b->inName);
  // If the rename fails, the input is still the old file and the sorted data stay under the output
  // name. The returned 1 becomes the result of the run.
  if (rename(from.c_str(), to.c_str()) != 0) {
    CmdOutInfoString("Unable to rename output file.\n");
    return 1;
  }
  // The rename is an entry in the directory, so the directory is synced too, to make the new name
  // outlast a crash. By now the rename has happened, so failing to open the directory does not
  // fail the run. An empty inDir means the current directory.
  std::string dir = CmdFullName(b->inDir[0] ? b->inDir : ".");
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// The order matters: closing with the failed flag also closes the log, so the text goes out first,
// and the work file names are needed for unlinking before CmdFreeBuffers releases them.
int32_t Fail9(const char* text) {
  CmdOutInfoString(text);
  CmdCloseAllFiles(1);
  CmdFreeBuffers();
  return kRcNoMemory;
}

}  // namespace

namespace zad {
// A quoted argument's text begins behind the blank or NUL that took the
// opening quote's place.
const char* CmdArgText(int32_t i) {
  CmdBlock* b = pCmdData;
  const char* a = b->argv[i];
  // Arguments that came as an array count as unquoted, so their text is returned unchanged.
  const uint8_t kind = gCmdLine ? b->quoteKind[i] : 0;
  if ((kind == '"' || kind == '\'') && (a[0] == ' ' || a[0] == 0)) return a + 1;
  return a;
}

// Looks only at the first argument and sets next to the first one not used up: "-lrun.log" gives
// 2, "-l run.log" gives 3, and no log option gives 1. The letter q asks for appending, l for a
// fresh file. On nullptr the caller keeps the log it was given.
const char* CmdLogPreOption(int32_t argc, char** argv, int32_t* next, bool* append) {
  *next = 1;
  *append = false;
  // At least one argument must follow the option, which also makes reading argument 2 below valid.
  if (argc <= 2 || argv[1][0] != '-' || (tolower(argv[1][1]) != 'l' && tolower(argv[1][1]) != 'q'))
    return nullptr;
  *append = tolower(argv[1][1]) == 'q';
  const char* name = argv[1] + 2;
  *next = 2;
  if (name[0] == 0) {
    name = CmdArgText(2);
    *next = 3;
  }
  return name[0] != '-' ? name : nullptr;
}

// Rebuilds the command from its pieces, putting back the separators and quotes that the splitting
// took out. Both kinds of quote come out as double quotes. The log must be open, as it is written
// to directly.
void CmdEchoArgs(int32_t argc) {
  CmdBlock* b = pCmdData;
  std::string line;
  for (int32_t i = 0; i < argc; ++i) {
    if (gCmdLine == nullptr) {
      line += std::string(b->argv[i]) + " ";
      continue;
    }
    const char* a = CmdArgText(i);
    switch (b->quoteKind[i]) {
      case ',': line += std::string(a) + ","; break;
      case '"': line += std::string("\"") + a + "\""; break;
      case '\'': line += std::string(" \"") + a + "\""; break;
      default: line += std::string(" ") + a + " "; break;
    }
  }
  line += "\n";
  fprintf(b->log, "%s", line.c_str());
}

// A block that is already there is reused, whoever supplied it. Only one allocated here is noted
// in gOwnedBlock, which is how FhCmdCleanup knows what it may free. The contents are not set here;
// FhSortIndex clears them.
bool CmdBlockAllocate() {
  if (pCmdData != nullptr) return true;
  pCmdData = static_cast<CmdBlock*>(CmdMalloc(sizeof(CmdBlock)));
  gOwnedBlock = pCmdData;
  return pCmdData != nullptr;
}

// Joins the arguments from first on as the parser reads them: false when the
// text does not fit the joined-text buffer.
bool JoinArgs(int32_t first, int32_t argc) {
  CmdBlock* b = pCmdData;
  std::string s;
  for (int32_t i = first; i < argc; ++i) {
    const char* a = CmdArgText(i);
    if (gCmdLine == nullptr) {
      if (i > first) s += ' ';
      s += a;
      continue;
    }
    const uint8_t kind = b->quoteKind[i];
    // Quoted text goes back into double quotes, so that blanks inside it still belong to one
    // piece. No blank is put in front, and only the single-quoted kind gets one behind.
    if (kind == '"' || kind == '\'') {
      s += std::string("\"") + a + "\"";
      if (kind == '\'') s += ' ';
    } else if (i == first) {
      s += a;
      if (kind == ',') s += ',';
    } else if (kind == ' ') {
      // An empty piece adds nothing here, so runs of blanks shrink. In the comma case below, an
      // empty piece still leaves its comma, which keeps the position of an omitted value.
      if (a[0]) s += std::string(" ") + a;
    } else if (kind == ',') {
      if (a[0]) s += std::string(" ") + a;
      s += ',';
    } else {
      s += a;
    }
  }
  // The buffer is allocated with kJoinedRoom + 1 bytes, so a text of exactly kJoinedRoom
  // characters still fits with its NUL.
  if (s.size() > kJoinedRoom) return false;
  memcpy(b->joined, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace zad

extern "C" {

// While this is null, CmdHelp shows nothing.
void (*gCmdUsage)(void) = nullptr;
// While this is null, no version banner is written to the log.
const char* gCmdVersion = nullptr;

void CmdHelp(void) {
  if (gCmdUsage) gCmdUsage();
}

// The value is kept outside the command block, so clearing the block at the start of a run does
// not reset it.
void FhCmdRecTimeOut(int32_t seconds) { gRecCountTimeOut = seconds; }

// A block that a program supplied itself is only let go, never freed.
void FhCmdCleanup(void) {
  if (pCmdData == nullptr) return;
  // Only the block itself goes here. The buffers it points to must have been released before,
  // which FhSortIndex does through CmdFreeBuffers on its way out.
  if (pCmdData == gOwnedBlock) CmdFree(pCmdData);
  gOwnedBlock = nullptr;
  pCmdData = nullptr;
}

// Expects a block that has just been cleared, since fields not set here are meant to start as
// zero.
void CmdInitDefaults(void) {
  CmdBlock* b = pCmdData;
  // Zero is a valid descriptor, so a cleared block would look as if these files were open.
  // CmdCloseAllFiles takes values from 0 up as open.
  b->dupFd = b->work1Fd = b->work2Fd = b->inFd = b->outFd = -1;
  b->backupFd = b->lockFd = 0;
  b->mergeReadFd = b->mergeWriteFd = -1;
  b->memLimit = kDefaultMemory;
  b->trainLimit = kDefaultTrains;
  b->outRoom = kOutBufSize;
  b->sectorSize = 512;
  b->ddrPerSector = 126;
  b->fillPercent = 100;
  b->progressCountdown = 1000;
  memset(b->prevLast, 0xFF, sizeof b->prevLast);
  b->progressLines = b->logIsTerminal = b->expandTabs = b->sectorMode = 1;
  b->extSep = '.';
  b->eorBits = 0x80;
  // Records end in a single newline byte by default.
  b->eorLen = 1;
  b->eor1 = '\n';
  b->eor2 = 0;
  b->savedEorLen = 1;
}

// A log passed in by the caller is flushed and left open for its owner; only one opened by the log
// pre-option is closed. The pointer is dropped either way, so a second call does nothing.
void CmdCloseLog(void) {
  CmdBlock* b = pCmdData;
  if (b == nullptr || b->log == nullptr) return;
  fflush(b->log);
  if (b->logOpenedHere) fclose(b->log);
  b->logOpenedHere = 0;
  b->log = nullptr;
}

// May be called at any stage and more than once: null pointers are skipped and released ones
// become null. Work files must be closed and unlinked first, because their names are among the
// buffers freed here.
void CmdFreeBuffers(void) {
  CmdBlock* b = pCmdData;
  if (b == nullptr) return;
  auto release = [](auto*& p) {
    if (p) CmdFree(p);
    p = nullptr;
  };
  release(b->pathList);
  release(b->reformatBuf);
  release(b->tabBuf);
  release(b->trainTable);
  release(b->workName[0]);
  release(b->workName[1]);
  release(b->levelSectors[0]);
  // A program's work area is never given back.
  if (IsProgramWorkArea(b->sortMem)) b->sortMem = nullptr;
  release(b->sortMem);
  release(b->outBuf);
  release(b->inBuf);
  release(b->joined);
  // These are cursors into the buffers released above, so they are cleared and not freed.
  b->trainRead = b->trainWrite = nullptr;
  b->pointerList = nullptr;
  b->spare = b->inCursor = b->outFill = nullptr;
  // Withdraws the source that the -i option set, so that it does not carry over into the next run.
  CmdSetEnvSource(nullptr, nullptr);
}

// Deletes only what this run created: an output or data file that is not
// open here is never deleted by name.
void CmdCloseAllFiles(uint8_t failed) {
  CmdBlock* b = pCmdData;
  if (b == nullptr) return;
  if (failed) {
    CloseFd(&b->dupFd);
    CmdCloseLog();
  }
  const bool inOpen = b->inFd >= 0;
  // Compaction can use one descriptor for input and output. Closing it a second time could hit an
  // unrelated file that had been given the same number in between.
  const bool sharedOut = b->compactFlags && b->outFd == b->inFd;
  CloseFd(&b->inFd);
  if (sharedOut) b->outFd = -1;
  if (failed && inOpen && b->dataCreated) {
    DeleteNamed(b->inName);
    b->dataCreated = 0;
  }
  const bool outOpen = b->outFd >= 0;
  CloseFd(&b->outFd);
  if (failed && outOpen) DeleteNamed(b->outName);
  int32_t* fds[2] = {&b->work1Fd, &b->work2Fd};
  for (int i = 0; i < 2; ++i) {
    // Whether the file was open is noted before closing, as the descriptor no longer tells
    // afterwards. Work files go after a successful run as well; the debug option keeps them.
    const bool open = *fds[i] >= 0;
    CloseFd(fds[i]);
    if (open && !b->debug && b->workName[i]) unlink(b->workName[i]);
  }
  b->mergeReadFd = b->mergeWriteFd = -1;
}

// Runs one command from option reading to the final messages. Stages depend on each other: the
// block is cleared before it receives the arguments, the log is settled before anything is
// reported, the parser runs before the key lengths are derived, and files are closed before the
// output is renamed or rejected. Returns 0 on success, otherwise a nonzero code.
int32_t FhSortIndex(int32_t argc, char** argv, char* commandText, const char* managerAddress,
                    FILE* log, int32_t isSort) {
  // A remote run is handed over before the local block is touched.
  if (managerAddress != nullptr) {
    return FhManSortIndex(commandText, managerAddress, static_cast<uint8_t>(isSort), 0);
  }
  if (gCmdProgram.active) isSort = 0;  // a program has INDEX alone built in
  if (!CmdBlockAllocate()) return kRcNoMemory;
  CmdBlock* b = pCmdData;
  // Pointers left from an earlier run are wiped without being freed, so that run must have
  // released its buffers.
  memset(b, 0, sizeof *b);
  if (commandText != nullptr) {
    gCmdLine = commandText;
    BreakUpCmdLine(commandText);
    argc = b->argc;
    argv = b->argv;
  } else {
    gCmdLine = nullptr;
    // The count includes the program name, so kMaxArgs real arguments are still accepted. Beyond
    // that nothing is copied, and argc becomes a marker that is acted on below, before any
    // argument is read.
    if (argc > kMaxArgs + 1) {
      argc = kArgsOverflow;
    } else {
      for (int32_t i = 0; i < argc; ++i) b->argv[i] = argv[i];
      b->argv[argc > 0 ? argc : 0] = nullptr;
    }
  }
  b->isSort = isSort ? 1 : 0;
  b->isIndex = isSort ? 0 : 1;
  CopyText(b->cmdName, sizeof b->cmdName, isSort ? "SORT" : "INDEX");
  CmdInitDefaults();
  b->log = log;
  b->logOpenedHere = 0;
  if (argc == kArgsOverflow) {
    CmdPrintf("The command has more than %d arguments.\n", kMaxArgs);
    return kRcCmdTooLong;
  }
  // From here on both ways of passing a command read the block's own argument list.
  argv = b->argv;

  int32_t next;
  bool append;
  if (const char* name = CmdLogPreOption(argc, argv, &next, &append)) {
    char full[kNameField];
    CopyText(full, sizeof full, name);
    CmdInsertCurDir(full, sizeof full);
    // If the file cannot be opened, the run goes on with the log the caller passed. The c in the
    // mode is a glibc extension that keeps the stream calls from being thread cancellation points.
    if (FILE* f = fopen(full, append ? "ac" : "wc")) {
      b->log = f;
      b->logOpenedHere = 1;
    }
  }
  if (b->log) {
    if (!isatty(fileno(b->log))) {
      b->logIsTerminal = 0;
      CmdEchoArgs(argc);
    }
    setvbuf(b->log, nullptr, _IONBF, 0);
    if (gCmdVersion) {
      fprintf(b->log, "\nVORNEXA %s COMMAND   %s", b->cmdName, gCmdVersion);
      fflush(b->log);
    }
  }
  if (argc < 2) {
    CmdHelp();
    CmdCloseLog();
    return kRcHelp;
  }

  const time_t start = time(nullptr);
  char startText[9], stopText[9];
  ClockText(start, startText);
  b->recordPos = b->nextRead = 0;
  b->sortMethod = 0;

  b->outBuf = static_cast<uint8_t*>(CmdMalloc(kOutBufSize));
  b->inBuf = static_cast<uint8_t*>(CmdMalloc(kInBufSize));
  b->joined = static_cast<char*>(CmdMalloc(kJoinedRoom + 1));
  // The three results are checked together; CmdFreeBuffers skips those that are null.
  if (!b->outBuf || !b->inBuf || !b->joined) {
    CmdOutInfoString("Insufficient Memory for Buffers.\n");
    CmdFreeBuffers();
    CmdCloseLog();
    return kRcNoMemory;
  }
  b->outFill = b->outBuf;
  // The spill area is a part of the input buffer from kSpillOffset on and has no allocation of its
  // own.
  b->spare = b->inBuf + kSpillOffset;
  b->inCursor = b->inBuf;

  // Stops at the first argument that does not begin with a dash; the rest belongs to the parser. A
  // quoted argument has a blank or NUL in front and therefore ends the loop too.
  while (next < argc && argv[next][0] == '-') {
    const char* a = argv[next];
    switch (tolower(static_cast<unsigned char>(a[1]))) {
      case '0': b->sortMethod = 0; break;
      case '1': b->sortMethod = 1; break;
      case '?':
        CmdHelp();
        CmdFreeBuffers();
        CmdCloseLog();
        return kRcHelp;
      case 'd': b->debug = 1; break;
      case 'i': {
        const char* name = a + 2;
        if (name[0] == 0) {
          // The name may follow as a separate argument, but one that begins with a dash is taken
          // for the next option and refused as a name.
          if (next + 1 >= argc || argv[next + 1][0] == '-') {
            CmdOutInfoString("Invalid parameter for -i option!\n");
            CmdFreeBuffers();
            CmdCloseLog();
            return kRcNoIniName;
          }
          name = CmdArgText(++next);
        }
        while (*name && static_cast<unsigned char>(*name) <= ' ') ++name;
        // A dot counts as an extension only behind the last slash: "conf.d/zad" becomes
        // "conf.d/zad.ini", while "conf.d/zad.cfg" stays as it is.
        const char* slash = strrchr(name, '/');
        const bool hasDot = strchr(slash ? slash : name, '.') != nullptr;
        const size_t need = strlen(name) + (hasDot ? 0 : 4);
        // The length does not include the NUL, so a name that just equals the field size is
        // already too long.
        if (need >= sizeof b->iniName) {
          CmdPrintf("The ini file name is longer than %zu characters.\n", sizeof b->iniName - 1);
          CmdFreeBuffers();
          CmdCloseLog();
          return kRcNoIniName;
        }
        snprintf(b->iniName, sizeof b->iniName, "%s%s", name, hasDot ? "" : ".ini");
        CmdSetEnvSource(b->iniName, b->envValue);
        break;
      }
      case 'm': {
        // The figure is in bytes. Text that is not a number reads as 0 and is raised to the floor
        // like any small value: -m4096 gives 8192.
        long n = atol(a + 2);
        if (n < static_cast<long>(kMemoryFloor)) {
          CmdPrintf("Max memory of %ld is below %u; %u is used.\n", n, kMemoryFloor, kMemoryFloor);
          n = kMemoryFloor;
        }
        // The limit is stored in 32 bits, so larger requests are cut to the largest value that
        // fits before the cast.
        if (n > 0xFFFFFFFFl) n = 0xFFFFFFFFl;
        if (static_cast<uint32_t>(n) != b->memLimit) {
          b->memLimit = static_cast<uint32_t>(n);
          CmdPrintf("Max memory set to %ld.\n", n);
        }
        break;
      }
      case 't': {
        // Missing digits read as 0, and a negative number wraps to a huge one, so both fail the
        // range test and the earlier limit stays.
        const unsigned long n = strtoul(a + 2, nullptr, 10);
        if (n >= 1 && n <= static_cast<unsigned long>(kMaxTrains)) {
          b->trainLimit = static_cast<int32_t>(n);
          CmdPrintf("Max sort trains set to %ld.\n", static_cast<long>(n));
        } else {
          CmdPrintf("-t option value out of range (1 to %d).  Limit of %d kept.\n", kMaxTrains,
                    b->trainLimit);
        }
        break;
      }
      // An unknown option letter is passed over without a message.
      default: break;
    }
    ++next;
  }

  int32_t rc;
  if (!JoinArgs(next, argc)) {
    // The text is left in msg so that this failure takes the same path as a parser error:
    // ParseMessage has no case for the code and returns msg.
    snprintf(b->msg, sizeof b->msg, "The command is longer than %u characters.", kJoinedRoom);
    rc = kRcCmdTooLong;
  } else {
    if (b->debug) {
      if (b->iniName[0]) CmdPrintf("Using INI file: '%s'\n", b->iniName);
      else CmdOutInfoString("INI file NOT USED!\n");
    }
    rc = parseMain(b->joined);
  }

  if (rc != 0) {
    // The parser has already dealt with these cases, so files are closed without the failed flag
    // and no input or output file is deleted. kRcShown counts as success, help returns 1.
    if (rc == kRcShown || rc == kRcHelp) {
      CmdCloseAllFiles(0);
      CmdCloseLog();
      CmdFreeBuffers();
      return rc == kRcShown ? 0 : 1;
    }
    // Must come before the closing, which also closes the log.
    CmdPrintf("%s\n", ParseMessage(rc));
    CmdCloseAllFiles(1);
    CmdFreeBuffers();
    return rc;
  }

  b->keyLength = b->keyBytes;
  // A sort item is the key plus 10 further bytes: a 20-byte key gives items of 30.
  b->itemLength = b->keyLength + 10;
  if (b->isIndex) {
    b->tagLength = 1;
    b->outputFn = WriteTagRecord;
  } else if (b->tagLength == 1) {
    // For SORT a tag length of 1 stands for the whole item, so with a 20-byte key it becomes 30.
    b->tagLength = static_cast<uint8_t>(b->itemLength);
  }
  // One 8-byte entry for each train that the limit allows.
  b->trainTable = static_cast<uint64_t*>(CmdMalloc(8u * static_cast<uint32_t>(b->trainLimit)));
  if (b->trainTable == nullptr) return Fail9("Sort train memory allocation failed.\n");
  b->memObtained = hugemem(b->memLimit);
  if (b->memObtained == 0) return Fail9("Memory allocation failed.\n");
  b->trainRead = b->trainWrite = b->trainTable;

  if (b->compactFlags) {
    rc = CompactIndex();
  } else {
    PlaceTrain();
    if (b->isIndex) {
      // The second argument is the key length plus 12, rounded up to a multiple of 4: a key of 5
      // gives (5 + 15) & 0xFFFC = 20, and a key of 9 gives 24.
      rc = indexMain(b->keyLength, (b->keyLength + 15) & 0xFFFC);
      if (rc != 0) {
        const bool open = b->outFd >= 0;
        CloseFd(&b->outFd);
        if (open) DeleteNamed(b->outName);
        JobFailureMessages(rc);
      }
    } else {
      // The header goes out before SortMain, so it is the first record. With a key of 5 and a tag
      // length of 20 it reads "00000000", "11", "xxxxx", "yyyyy". A failure to write it is
      // reported but does not stop the sort.
      if (b->tagLength > 4) {
        std::string head(b->tagLength, 'y');
        for (uint32_t i = 0; i < 10 + b->keyLength && i < b->tagLength; ++i)
          head[i] = i < 8 ? '0' : i < 10 ? '1' : 'x';
        if (OutWrite(b->outFd, head.data(), b->tagLength) != 0 || OutFlush(b->outFd) != 0)
          CmdOutInfoString("Tag file header record write failed.\n");
      }
      rc = SortMain();
      if (rc != 0) {
        const bool open = b->outFd >= 0;
        CloseFd(&b->outFd);
        if (open && !b->inPlace) DeleteNamed(b->outName);
        JobFailureMessages(rc);
      } else if (OutFlush(b->outFd) != 0) {
        CmdPrintf("WARNING!  %s failed writing to file %s.\n", b->cmdName, b->outName);
        rc = 1;
      } else if (b->inPlace && fsync(b->outFd) != 0) {
        CmdPrintf("WARNING!  %s failed writing to file %s.\n", b->cmdName, b->outName);
        rc = 1;
      }
    }
  }

  // The first failure decides the result; a close failing after it only
  // adds its message.
  const bool sharedOut = b->compactFlags && b->outFd == b->inFd;
  if (CloseFd(&b->outFd) != 0) {
    CmdOutInfoString("Close(outfile) failed.\n");
    if (rc == 0) rc = 1;
  }
  if (sharedOut) b->inFd = -1;
  if (CloseFd(&b->inFd) != 0) {
    CmdOutInfoString("Close(infile) failed.\n");
    if (rc == 0) rc = 1;
  }
  CmdCloseAllFiles(0);
  // The input is replaced only after a run without any failure, including the closes above.
  if (b->isSort && b->inPlace && rc == 0) rc = ReplaceInput();
  // The file names used below are stored in the block itself and so outlive the buffers.
  CmdFreeBuffers();
  if (b->isIndex) {
    if (b->dupFd >= 0) {
      CloseFd(&b->dupFd);
      // The level-limit text stays in the file for the user to read.
      if (b->dupCount == 0 && b->ignoredCount == 0 && rc != kRcTreeLevel) DeleteNamed(b->dupName);
    }
    // The data can break the rules the options set: duplicates where none are allowed, records of
    // a kind whose option was not given, or an overlong record. This is known only after the
    // build, so the finished index is deleted and the run fails. After a failed build the index is
    // already gone.
    if (rc == 0 && !b->compactFlags &&
        ((b->noDups && b->dupCount) || (b->varFound && !b->optV) || (b->spaceFound && !b->optS) ||
         b->longFound)) {
      CmdOutInfoString("Data file is not in the correct format.  Index file will be deleted.\n");
      DeleteNamed(b->outName);
      rc = kRcBadForm;
    }
  }
  if (rc == 0) {
    const time_t stop = time(nullptr);
    ClockText(stop, stopText);
    char elapsed[9];
    ctimex(static_cast<uint32_t>(stop - start), elapsed);
    CmdPrintf("Start time = %s  Stop time = %s  Elapsed time = %s\n", startText, stopText, elapsed);
  }
  CmdCloseLog();
  return rc;
}

}  // extern "C"
