// The file set-up of SORT and INDEX: name resolution, the input, the output
// and the duplicate-key file, the work files, the end-of-record detection,
// the sort-sequence and terminal definition files, and the showing or
// running again of the command stored in an index file.
//
// An output is never created or truncated while it is the input: besides the
// comparison of the name parts, the files are compared by device and inode,
// so that another spelling of the same path or a link cannot make SORT cut
// its own input to length 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/names.h"
#include "index/isi/isi_format.h"
#include "util/cmd.h"
#include "util/cmd_internal.h"
#include "util/support.h"

using namespace zad;

extern "C" {
// Both arrays hold a dot, three characters and the closing NUL. ReadTerminalDefinition writes over
// the part behind the dot, so no longer extension fits.
char defTXT[5] = ".TXT";
char defISI[5] = ".ISI";
}

namespace {

// Longest extension, without its dot, that defTXT and defISI can take: 5 bytes less the dot and
// the NUL.
constexpr uint32_t kExtRoom = 3;

// Leaves the text and the name as one message in the command block and hands rc back, so a caller
// can report and return in one statement.
int32_t Fail(int32_t rc, const char* text, const char* name) {
  CopyText(pCmdData->msg, sizeof pCmdData->msg, (std::string(text) + name).c_str());
  return rc;
}

// Repeats an open that a signal interrupted. On failure errno is still that of open, and callers
// depend on it: sortOpen looks for ENOENT, CreateInPlaceOutput for EEXIST.
int32_t OpenNamed(const char* name, int flags, mode_t mode = 0666) {
  int fd;
  do fd = open(Scratch(name), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// True when the named file exists and is the file open at fd.
bool IsOpenFile(int32_t fd, const char* name) {
  struct stat a, b;
  // A name that does not exist yet makes stat fail and gives false, which callers take as no
  // clash. stat follows symbolic links, so a link to the open file gives true.
  if (fd < 0 || fstat(fd, &a) != 0 || stat(Scratch(name), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// '$' macros and the portable form; false when the name cannot be resolved.
bool ResolveName(char* name) {
  CmdBlock* b = pCmdData;
  // With the utilities built into a program a leading '$' is an ordinary character of the name.
  // Otherwise an expansion of 256 characters or more is refused, since names are handled here as
  // 256 bytes with their NUL.
  if (name[0] == '$' && !gCmdProgram.active) {
    char copy[kNameMax + 1];
    char out[kNameMax + 1];
    CopyText(copy, sizeof copy, name);
    const char* r = MacroFN(copy, out);
    if (r == nullptr || strlen(r) >= 256) return false;
    memmove(name, r, strlen(r) + 1);
  }
  return Dpt2VorFormatUtil(name, 256, b->extSep, 0) != 0;
}

// The extension "." alone is no extension.
void DropLoneDot(char* ext) {
  if (strcmp(ext, ".") == 0) ext[0] = 0;
}

// Takes the kinds CheckEorType returns. sortOpen starts from 5 when it skips that check, which
// ends in the default text.
const char* EorText(int32_t kind) {
  switch (kind) {
    case 0: return "CR.\n\r";
    case 1: return "CRLF.\n\r";
    case 2: return "LF.\n\r";
    case 3: return "LFCR.\n\r";
    case 4: return "OS DEFAULT (LF)'.\n\r";
    default: return "not defined.\n\r";
  }
}

// Reads bytes of a file backwards through one window of the caller's buffer.
struct BackReader {
  // buf holds the file's bytes from ws up to but not including we. Both start at 0, an empty
  // window, so the first call of At reads.
  int32_t fd;
  uint8_t* buf;
  uint32_t room;
  uint64_t ws = 0, we = 0;
  bool failed = false;
  int32_t At(uint64_t pos) {
    if (pos < ws || pos >= we) {
      // The new window ends at pos, so the calls that follow at lower positions find their bytes
      // in it. With room 4096 and pos 9999, start is 5904 and the window covers 5904 to 9999. Near
      // the start of the file it is shorter.
      uint64_t start = pos + 1 > room ? pos + 1 - room : 0;
      int64_t got = ReadAt(fd, buf, static_cast<size_t>(pos + 1 - start), start);
      // A short read counts as a failure too: the window would otherwise claim bytes that were not
      // read.
      if (got != static_cast<int64_t>(pos + 1 - start)) {
        failed = true;
        return -1;
      }
      ws = start;
      we = pos + 1;
    }
    return buf[pos - ws];
  }
};

// seqTable has two uses: on entry it holds the file name, on success the 256-byte table that
// replaces it. An empty name means no alternate sequence and returns 0.
int32_t OpenSequenceFile() {
  CmdBlock* b = pCmdData;
  char* name = reinterpret_cast<char*>(b->seqTable);
  if (name[0] == 0) return 0;
  if (!ResolveName(name)) return Fail(kRcUnresolvedSeq, "Unable to resolve name for sort sequence file ", name);
  char drive[3], dir[kNameField], fname[kNameField], ext[kNameField];
  _splitpath(name, drive, dir, fname, ext);
  DropLoneDot(ext);
  // Missing parts are filled in before the path search, because that looks for the complete file
  // name. With '.' as separator an empty name becomes vorsort.seq.
  if (fname[0] == 0) strcpy(fname, "vorsort");
  if (ext[0] == 0) snprintf(ext, sizeof ext, "%cseq", b->extSep);
  CmdSearchPath(dir, fname, ext);
  char full[kNameField];
  _makepath(full, drive, dir, fname, ext);
  int fd = OpenNamed(full, O_RDONLY);
  if (fd < 0) return Fail(kRcSeqOpen, "Can't open sort sequence file ", full);
  uint8_t table[256];
  // The table is the second 256 bytes of the file, so the file needs at least 512.
  const int64_t got = ReadAt(fd, table, sizeof table, 256);
  close(fd);
  if (got != static_cast<int64_t>(sizeof table)) {
    return Fail(kRcSeqOpen, "Sort sequence file shorter than 512 bytes: ", full);
  }
  memcpy(b->seqTable, table, sizeof table);
  b->seqLoaded = 1;
  CmdOutInfoString("Using Alternate Sort Sequence File\n");
  return 0;
}

// SORT without an output name: the sorted data go to a new file of the
// input's directory, the first free name of dsort.000 to dsort.999; an
// existing file of that name (or a link) is never opened.
int32_t CreateInPlaceOutput() {
  CmdBlock* b = pCmdData;
  for (unsigned i = 0; i <= 999; ++i) {
    char fname[16];
    // The number is part of the file name and the extension passed on is empty: 7 gives dsort.007.
    snprintf(fname, sizeof fname, "dsort.%.3u", i);
    _makepath(b->outName, b->inDrive, b->inDir, fname, "");
    int fd = OpenNamed(b->outName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (fd >= 0) {
      b->outFd = fd;
      return 0;
    }
    // Only a name already taken is worth another number. Any other error, such as a directory
    // without write permission, ends the search at once.
    if (errno != EEXIST) break;
  }
  return Fail(kRcCreateOut, "Can't create output file ", b->outName);
}

}  // namespace

namespace zad {
// Searches the path list for a name without directory.
void CmdSearchPath(char* dir, const char* fname, const char* ext) {
  // dir is both the condition and the result, and needs kNameField bytes. It stays empty when
  // nothing is found, so callers can still apply their own default directory.
  CmdBlock* b = pCmdData;
  if (b->pathList == nullptr || dir[0] != 0) return;
  std::string name = std::string(fname) + ext;
  char found[kNameField];
  if (FindFile(name.c_str(), found, b->pathList) > 0) CopyText(dir, kNameField, found);
}


// 0 stands alike for an empty file, for no open input and for a failed fstat.
uint64_t InputSize() {
  struct stat st;
  CmdBlock* b = pCmdData;
  if (b->inFd < 0 || fstat(b->inFd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Sets the extension separator and the default extensions from a terminal's definition file. A
// missing or too short file is no error: the values in force stay. With TERM=xterm as the only
// variable set, the file is /usr/qoc/xterm.def.
void ReadTerminalDefinition() {
  CmdBlock* b = pCmdData;
  std::string sys;
  for (const char* key : {"QOR_SYSTEM", "DEZIZ_DBC", "DBC"})
    if (const char* v = CmdGetEnv(key)) {
      sys = std::string(v) + "/";
      break;
    }
  if (sys.empty()) sys = "/usr/qoc/";
  std::string term;
  for (const char* key : {"QOR_TERM", "DEZIZ_TERM", "TERM"})
    if (const char* v = CmdGetEnv(key)) {
      term = v;
      break;
    }
  if (term.empty()) return;
  const std::string name = sys + term + ".def";
  if (name.size() >= kNameField) return;
  int fd = OpenNamed(name.c_str(), O_RDONLY);
  if (fd < 0) return;
  // Byte 0 is the separator, byte 2 the length n of the extensions; the text extension starts at
  // byte 3 and the index extension at byte 8. With n = 3 they need 6 and 11 bytes of the file.
  uint8_t def[12];
  const int64_t got = ReadAt(fd, def, sizeof def, 512);
  close(fd);
  if (got < 3) return;
  // Set before the length is tested, so the separator takes effect even when the extensions are
  // refused.
  b->extSep = def[0];
  const uint32_t n = def[2];
  if (n > kExtRoom) {
    CmdPrintf("Extension length %u in %s is above %u: the default extensions stay.\n", n,
              name.c_str(), kExtRoom);
    return;
  }
  if (got >= static_cast<int64_t>(3 + n)) {
    memcpy(defTXT + 1, def + 3, n);
    defTXT[1 + n] = 0;
  }
  if (b->isIndex && got >= static_cast<int64_t>(8 + n)) {
    memcpy(defISI + 1, def + 8, n);
    defISI[1 + n] = 0;
  }
  if (!gCmdProgram.active) {
    FhChangeDefaultExt(defTXT, 1);
    FhChangeDefaultExt(defISI, 2);
  }
}

// The work files stay open on the descriptors mkstemp gives (mode 0600);
// they are never opened again by name.
int32_t CreateWorkFiles(const char* field) {
  // The directory is the one given in field, else TMPDIR, else /tmp. If the second file fails, the
  // first stays recorded in the block, where DropWorkFiles finds it.
  CmdBlock* b = pCmdData;
  std::string dir;
  if (field[0]) {
    dir = field;
    if (dir.size() == 2 && dir[1] == ':') dir += '/';
  } else if (const char* t = CmdGetEnv("TMPDIR"); t && t[0]) {
    dir = t;
    // The template adds its own slash. A directory that is just "/" keeps its single character.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  } else {
    dir = "/tmp";
  }
  dir = CmdFullName(dir.c_str());
  const std::string templ = dir + "/dsortXXXXXX";
  // "/dsortXXXXXX" is 12 characters and the NUL one more, which is the 13 taken off in the
  // message. The test comes after CmdFullName because that can change the length.
  if (templ.size() >= kTmpPathRoom) {
    CmdPrintf("The temporary directory %s is longer than %u characters.\n", dir.c_str(),
              kTmpPathRoom - 13);
    return kRcWorkFile;
  }
  CopyText(b->tmpPath, sizeof b->tmpPath, dir.c_str());
  if (b->debug) CmdPrintf("Temporary file path is:%s\n", b->tmpPath);
  int32_t* fds[2] = {&b->work1Fd, &b->work2Fd};
  for (int i = 0; i < 2; ++i) {
    // The name needs writable memory of its own: mkostemp puts the real characters in place of the
    // X's, and DropWorkFiles unlinks by that name later. A null entry means there is no file to
    // unlink.
    b->workName[i] = static_cast<char*>(CmdMalloc(kWorkNameRoom));
    if (b->workName[i] == nullptr) return kRcWorkFile;
    CopyText(b->workName[i], kWorkNameRoom, templ.c_str());
    *fds[i] = mkostemp(b->workName[i], O_CLOEXEC);
    if (*fds[i] < 0) {
      CmdFree(b->workName[i]);
      b->workName[i] = nullptr;
      return kRcWorkFile;
    }
    if (b->debug) CmdPrintf("Created %s as temp file %d\n", b->workName[i], i + 1);
  }
  // These are second names for the same two descriptors, not further open files. Closing goes
  // through work1Fd and work2Fd.
  b->mergeWriteFd = b->work1Fd;
  b->mergeReadFd = b->work2Fd;
  return 0;
}

void DropWorkFiles() {
  CmdBlock* b = pCmdData;
  int32_t* fds[2] = {&b->work1Fd, &b->work2Fd};
  for (int i = 0; i < 2; ++i) {
    CloseFd(fds[i]);
    if (b->workName[i]) {
      unlink(b->workName[i]);
      CmdFree(b->workName[i]);
      b->workName[i] = nullptr;
    }
  }
  // The descriptors behind these copies are closed now, and their numbers may be given to the next
  // file opened.
  b->mergeWriteFd = b->mergeReadFd = -1;
}

}  // namespace zad

extern "C" {

// Returns 0 CR, 1 CRLF, 2 LF, 3 LFCR, 4 none found, or -1 on a read error. The buffer is
// overwritten as the reading window, so sortOpen calls this before fillInputBuffer.
int32_t CheckEorType(int32_t fd, uint8_t* buffer, uint32_t size) {
  CmdBlock* b = pCmdData;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  if (fileSize == 0) return 4;
  // SORT, variable records and a given record length need just the kind of terminator, so a search
  // near the end is enough. Otherwise the last record is measured as well, which may take the
  // whole file.
  const bool lastPieceOnly = b->isSort || b->optV || b->recLenOption != 0;
  // One byte less than the buffer leaves room for the byte before the last position searched, so
  // one read serves this search. With size 101 and a file of 1000 bytes, positions 999 down to 900
  // are searched and 899 can still be looked at.
  const uint64_t piece = size - 1;
  const uint64_t stop = lastPieceOnly && fileSize > piece ? fileSize - piece : 0;
  BackReader rd{fd, buffer, size};
  int32_t kind = 4;
  uint64_t at = 0;
  // The test uses the value before the decrement, so the unsigned position cannot wrap below 0.
  for (uint64_t pos = fileSize; pos-- > stop;) {
    const int32_t c = rd.At(pos);
    if (c < 0) return -1;
    if (c != '\n' && c != '\r') continue;
    // Walking backwards meets the terminator's last character first; the byte before it tells a
    // pair from a single character.
    const int32_t before = pos > 0 ? rd.At(pos - 1) : -1;
    if (c == '\n') kind = before == '\r' ? 1 : 2;
    else kind = before == '\n' ? 3 : 0;
    at = pos;
    break;
  }
  if (kind == 4) return 4;
  // The four tables are indexed by kind in the order CR, CRLF, LF, LFCR. Kind 4 has returned above
  // and would be out of range.
  static constexpr uint8_t kBits[4] = {0x00, 0x40, 0x80, 0xC0};
  static constexpr uint8_t kLen[4] = {1, 2, 1, 2};
  static constexpr uint8_t kFirst[4] = {'\r', '\r', '\n', '\n'};
  static constexpr uint8_t kSecond[4] = {0, '\n', 0, '\r'};
  b->eorBits = kBits[kind];
  b->eorLen = kLen[kind];
  b->eor1 = kFirst[kind];
  b->eor2 = kSecond[kind];
  if (lastPieceOnly) return kind;
  // The record length is that of the last record: the bytes before its
  // terminator back to the previous terminator's last character or a NUL.
  const uint8_t lastChar = (kind == 1 || kind == 2) ? '\n' : '\r';
  // For "ab\r\ncd\r\n" at is 7 and first 6. The loop counts d and c, stops at the LF in position
  // 3, and the record length becomes 2 + 2 = 4.
  uint64_t first = kLen[kind] == 2 ? at - 1 : at;
  uint32_t count = 0;
  for (uint64_t pos = first; pos-- > 0;) {
    const int32_t c = rd.At(pos);
    if (c < 0) return -1;
    if (c == lastChar || c == 0) break;
    ++count;
  }
  // An empty last record gives no length. The terminator fields are already stored by then, but
  // recordLength keeps its earlier value.
  if (count == 0) return 4;
  b->recordLength = count + b->eorLen;
  return kind;
}

// The order matters: the input is opened and its terminator found, then the output is named,
// compared with the input and only then created, and the first block is read last. Descriptors
// opened before an error stay in the block.
int32_t sortOpen(void) {
  CmdBlock* b = pCmdData;
  const bool compact = b->compactFlags != 0;

  // The input.
  if (!ResolveName(b->inName)) return Fail(kRcUnresolvedIn, "Unable to resolve name for source file ", b->inName);
  _splitpath(b->inName, b->inDrive, b->inDir, b->inFname, b->inExt);
  DropLoneDot(b->inExt);
  if (b->inExt[0] == 0) CopyText(b->inExt, kNameField, compact ? defISI : defTXT);
  CmdSearchPath(b->inDir, b->inFname, b->inExt);
  _makepath(b->inName, b->inDrive, b->inDir, b->inFname, b->inExt);

  if (b->isIndex && !compact) {
    // INDEX stores the data file name in the index header, so an overlong one is refused before
    // any file is opened or created.
    size_t n = strlen(b->inFname) + strlen(b->inExt);
    if (!b->nameOnly) {
      n += strlen(b->inDir) + (b->optY ? 0 : strlen(b->inDrive));
      if (n > 255) {
        snprintf(b->msg, sizeof b->msg, "%s",
                 "Full Path+Filename+Extension size limited to 255 characters without 'z' option!");
        return kRcNameFull;
      }
    } else if (n > 255) {
      snprintf(b->msg, sizeof b->msg, "%s",
               "Filename+Extension size limited to 255 characters with 'z' option!");
      return kRcNameZ;
    }
  }

  if (b->isSort) {
    b->inFd = OpenNamed(b->inName, O_RDONLY);
    if (b->inFd < 0) return Fail(kRcOpenIn, "Can't open source file ", b->inName);
  } else if (compact) {
    // Opened for writing as well, because this descriptor also becomes the output when the index
    // is compacted in place.
    b->inFd = OpenNamed(b->inName, O_RDWR);
    if (b->inFd < 0) {
      CopyText(gFormat, sizeof gFormat, "Unable to open input ISI file for compact: %s\n");
      snprintf(b->msg, sizeof b->msg, gFormat, b->inName);
      return kRcOpenIn;
    }
  } else {
    b->inFd = OpenNamed(b->inName, O_RDONLY);
    // INDEX may start from a data file that does not exist, unless option q is set. It is created
    // empty, and dataCreated records that. O_EXCL keeps a file that appears in the meantime from
    // being truncated.
    if (b->inFd < 0 && errno == ENOENT && !b->optQ) {
      b->inFd = OpenNamed(b->inName, O_RDWR | O_CREAT | O_EXCL | O_TRUNC);
      if (b->inFd >= 0) b->dataCreated = 1;
    }
    if (b->inFd < 0) return Fail(kRcOpenIn, "Can't open source file ", b->inName);
    // Outside sector mode the index keeps byte positions in 32 bits, so a data file must stay
    // below 4 GiB.
    if (!b->sectorMode && InputSize() >= 0x100000000ull) return kRcTooLarge;
  }

  if (!compact) {
    // Fixed-length records without option g are not examined for a terminator and keep 5, shown as
    // "not defined".
    int32_t kind = 5;
    if (!(b->fixedLen && !b->optG)) {
      kind = CheckEorType(b->inFd, b->inBuf, kInBlock);
      if (kind < 0) return Fail(kRcSize, "Unable to determine file size for input file: ", b->inName);
    }
    if (b->isIndex) {
      if (!b->optV && b->recordLength == 0 && b->recLenOption == 0)
        return Fail(kRcNoRecLen, "Unable to determine record length for fixed record length file: ",
                    b->inName);
      // Record lengths are stored in 16 bits. With a two-byte terminator 65533 is the highest
      // recordLength accepted and 65534 is refused.
      if (b->recordLength > 65535u - b->eorLen) {
        CopyText(b->msg, sizeof b->msg, "A record longer than 65533 bytes was found.");
        return kRcLongRecord;
      }
    }
    // WriteHeader subtracts this saved length under option g, so it must be taken after
    // CheckEorType has set eorLen.
    if (b->optG) b->savedEorLen = b->eorLen;
    if (b->debug) {
      CmdPrintf("Opened %s as input file\n", b->inName);
      CmdPrintf("Expected End of Record for data file is %s", EorText(kind));
    }
  }

  // The output.
  if (b->isSort && b->inPlace) {
    // Named below, in the input's directory.
  } else {
    if (b->outName[0] && !ResolveName(b->outName))
      return Fail(kRcUnresolvedOut, "Unable to resolve name for output file ", b->outName);
    _splitpath(b->outName, b->outDrive, b->outDir, b->outFname, b->outExt);
    DropLoneDot(b->outExt);
    // Missing output parts come from the input: INDEX over /data/cust.txt without an output name
    // gives cust with the default index extension, in /data if the path search finds nothing.
    if (b->outFname[0] == 0) CopyText(b->outFname, kNameField, b->inFname);
    if (b->outExt[0] == 0)
      CopyText(b->outExt, kNameField, b->isIndex && !compact ? defISI : b->inExt);
    CmdSearchPath(b->outDir, b->outFname, b->outExt);
    if (b->outDrive[0] == 0 && b->outDir[0] == 0) {
      CopyText(b->outDrive, sizeof b->outDrive, b->inDrive);
      CopyText(b->outDir, kNameField, b->inDir);
    }
    _makepath(b->outName, b->outDrive, b->outDir, b->outFname, b->outExt);
  }

  if (b->isSort && !b->inPlace) {
    const bool sameParts = VorStrCmp(b->inDrive, b->outDrive) == 0 &&
                           VorStrCmp(b->inDir, b->outDir) == 0 &&
                           VorStrCmp(b->inFname, b->outFname) == 0 &&
                           VorStrCmp(b->inExt, b->outExt) == 0;
    // This must come before the output is created. The inode test sees nothing when the output
    // does not exist, which is then no clash.
    if (sameParts || IsOpenFile(b->inFd, b->outName)) return kRcSameFile;
  }
  if (b->isIndex) {
    const bool sameParts = VorStrCmp(b->inFname, b->outFname) == 0 &&
                           VorStrCmp(b->inExt, b->outExt) == 0;
    const bool sameFile = IsOpenFile(b->inFd, b->outName);
    if (compact && (sameParts || sameFile)) {
      b->inPlace = 1;
      // Input and output now share one descriptor, so closing either closes both.
      b->outFd = b->inFd;
    } else if (sameParts || sameFile) {
      return kRcSameFile;
    }
  }

  if (b->isSort && b->inPlace) {
    if (int32_t r = CreateInPlaceOutput()) return r;
  } else if (!(compact && b->inPlace)) {
    b->outFd = CreateExclusive(Scratch(b->outName));
    if (b->outFd < 0) return Fail(kRcCreateOut, "Can't create output file ", b->outName);
  }
  if (b->debug)
    CmdPrintf(compact ? "Compact mode using %s as output file\n" : "Created %s as output file\n",
              b->outName);

  if (b->isSort) {
    if (int32_t r = OpenSequenceFile()) return r;
    // 0 bytes is a valid empty input, not an error. A named output then stays as an empty file,
    // while the dsort file of an in-place sort is deleted. kRcShown tells that the message is
    // already out.
    const int32_t got = fillInputBuffer(b->inFd);
    if (got < 0) return Fail(kRcFirstBlock, "Invalid number of bytes read from input file: ", b->inName);
    if (got == 0) {
      CmdPrintf("%s\n", "Input file is null.  Creating null output file.");
      CloseFd(&b->outFd);
      if (b->inPlace) DeleteNamed(b->outName);
      return kRcShown;
    }
    return 0;
  }
  if (!compact) {
    if (b->logDups) {
      std::string dup = std::string(b->outDrive) + b->outDir + b->outFname + ".ERR";
      if (dup.size() >= sizeof b->dupName) return Fail(kRcCreateOut, "Can't create output file ", dup.c_str());
      memcpy(b->dupName, dup.c_str(), dup.size() + 1);
      // The output exists by now, so the duplicate-key file can be compared with both. An output
      // that itself ends in .ERR would clash here.
      if (IsOpenFile(b->inFd, b->dupName) || IsOpenFile(b->outFd, b->dupName)) return kRcSameFile;
      b->dupFd = CreateExclusive(Scratch(b->dupName));
      if (b->dupFd < 0) return Fail(kRcCreateOut, "Can't create output file ", b->dupName);
      if (b->debug) CmdPrintf("Created %s as error file\n", b->dupName);
    }
    // Unlike SORT, INDEX accepts an empty first block, as from a data file it has just created.
    if (fillInputBuffer(b->inFd) < 0)
      return Fail(kRcFirstBlock, "Invalid number of bytes read from input file: ", b->inName);
  }
  return 0;
}

// inName comes in as the index file's name. It is completed in outName, and inName is then
// replaced by the data file name from the header. The stored command is shown, and run as well
// with option r.
int32_t WriteCmdLine(void) {
  CmdBlock* b = pCmdData;
  char expanded[kNameMax + 1];
  char copy[kNameMax + 1];
  CopyText(copy, sizeof copy, b->inName);
  const char* r = gCmdProgram.active ? copy : MacroFN(copy, expanded);
  if (r == nullptr) return Fail(kRcUnresolvedOut, "Unable to resolve name for output file ", b->inName);
  CopyText(b->outName, 256, r[0] ? r : b->inName);
  if (Dpt2VorFormatUtil(b->outName, 256, b->extSep, 0) == 0)
    return Fail(kRcUnresolvedOut, "Unable to resolve name for output file ", b->outName);
  _splitpath(b->outName, b->outDrive, b->outDir, b->outFname, b->outExt);
  DropLoneDot(b->outExt);
  if (b->outExt[0] == 0) CopyText(b->outExt, kNameField, ".ISI");
  CmdSearchPath(b->outDir, b->outFname, b->outExt);
  _makepath(b->outName, b->outDrive, b->outDir, b->outFname, b->outExt);

  int fd = OpenNamed(b->outName, O_RDONLY);
  if (fd < 0) return Fail(kRcIsiOpen, "Can't open .isi file ", b->outName);
  uint8_t head[kIsiHeaderSize];
  // Bytes a short file does not supply stay NUL, so the strings taken below end there.
  memset(head, 0, sizeof head);
  const int64_t got = ReadAt(fd, head, sizeof head, 0);
  close(fd);
  // A header is recognised by two neighbouring bytes of which the second is the complement of the
  // first, such as 0x12 and 0xED. Both must really have been read, so a failed read matches
  // neither layout.
  auto versionAt = [&](size_t off) {
    return got >= static_cast<int64_t>(off + 2) &&
           static_cast<uint8_t>(~head[off]) == head[off + 1];
  };
  std::string command, dataName;
  if (versionAt(hdr::kVersion)) {
    // A stored text may fill its field without a closing NUL, so its length is bounded by the
    // field.
    command.assign(reinterpret_cast<char*>(head + hdr::kCommand),
                   strnlen(reinterpret_cast<char*>(head + hdr::kCommand), hdr::kCommandMax));
    dataName.assign(reinterpret_cast<char*>(head + hdr::kDataName),
                    strnlen(reinterpret_cast<char*>(head + hdr::kDataName), hdr::kDataNameMax));
  } else if (versionAt(hdr87::kTag)) {
    CmdOutInfoString("\nConverting from 8.x to 9.x format\n");
    command.assign(reinterpret_cast<char*>(head + hdr87::kCommand),
                   strnlen(reinterpret_cast<char*>(head + hdr87::kCommand), hdr87::kCommandMax));
    dataName.assign(reinterpret_cast<char*>(head + hdr87::kDataName),
                    strnlen(reinterpret_cast<char*>(head + hdr87::kDataName), hdr87::kDataNameMax));
  } else {
    return Fail(kRcNotIsi, "Not a valid .isi file ", b->outName);
  }
  CopyText(b->inName, sizeof b->inName, dataName.c_str());
  if (command.empty()) return Fail(kRcNoStoredCmd, "No key information available for ", b->outName);
  CmdPrintf("\nvorindex %s\n", command.c_str());
  if (!b->optR) return 0;

  // Run the stored command as if it had been given: its own work files,
  // files and options.
  DropWorkFiles();
  // Cleared so that the stored command runs with its own options and does not inherit this request
  // to run.
  b->optR = 0;
  memcpy(b->joined, command.c_str(), command.size() + 1);
  if (int32_t rc = parseMain(b->joined)) return rc;
  return 0;
}

}  // extern "C"
