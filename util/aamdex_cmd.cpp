// The AAMDEX front end FhAamIndex: the run's log and pre-options, the joined
// command text, the option parser, the resolution and opening of the data
// and AAM files, the showing ("-i") and rebuilding ("-r") of the command kept
// in an existing AAM file, the command text of a header, and the cleanup.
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
#include "util/aamdex.h"
#include "util/cmd.h"
#include "util/cmd_internal.h"
#include "util/support.h"

using namespace zad;
using namespace zad::aam;

// FhAamIndex passes its command text on unchanged, with mode 0 and aamdex 1, and returns the
// result as its own.
extern "C" int32_t FhManSortIndex(char* commandText, const char* managerAddress, uint8_t mode,
                                  uint8_t aamdex);

extern "C" {
// ReadTermDefinition writes only behind the leading dot, so three characters and the NUL exactly
// fill the five bytes.
char defAAM[5] = ".AAM";
}

namespace {

// Counts the closing NUL, so ReadName's own loop accepts at most 249 characters.
constexpr uint32_t kNameRoom = 250;

// Separates the two ways of running. In program mode names are used as given, '$' macros stay
// unexpanded, a ':' in the options asks for another input line, and a manager address is ignored.
bool Program() { return gAamdexProgram.active; }

// A name as the run opens it: with the internal current directory in front,
// except in the program, which uses names as given.
std::string Full(const char* name) { return Program() ? std::string(name) : WithQorCurDir(name); }

// An open interrupted by a signal is tried again; other failures come back as a negative
// descriptor for the caller to report. The descriptor is not inherited by programs started later.
int OpenFull(const char* name, int flags, mode_t mode = 0666) {
  int fd;
  do fd = open(Full(name).c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void Help() {
  if (gAamdexProgram.usage) gAamdexProgram.usage();
  else CmdHelp();
}

// Stores the text and hands rc back, so a caller can fail with a single return statement. Nothing
// is printed here: FhAamIndex or FailParse prints pCmdData->msg before the cleanup closes the log.
int32_t Msg(int32_t rc, const char* text, const char* name = "") {
  snprintf(pCmdData->msg, sizeof pCmdData->msg, "%s%s", text, name);
  return rc;
}


// Joins the arguments from first on into the command buffer: false when the
// text does not fit.
bool JoinCommand(int32_t first, int32_t argc) {
  CmdBlock* b = pCmdData;
  std::string s;
  for (int32_t i = first; i < argc; ++i) {
    const char* a = CmdArgText(i);
    if (strlen(a) > kAamCmdRoom - 2) return false;
    std::string piece;
    if (gCmdLine == nullptr) {
      piece = i > first ? " " : "";
      piece += a;
    } else {
      // BreakUpCmdLine has already split the text, so the separators are put back from the kind
      // noted for each argument. Both quote styles come back as double quotes, and a ',' kind gets
      // its comma again because ReadName counts fields by commas.
      const uint8_t kind = b->quoteKind[i];
      if (kind == '"' || kind == '\'') {
        piece = std::string("\"") + a + "\"";
        if (kind == '\'') piece += ' ';
      } else if (kind == ',') {
        piece = i > first && a[0] ? " " : "";
        piece += a;
        piece += ',';
      } else if (kind == ' ') {
        if (a[0]) piece = std::string(" ") + a;
      } else {
        piece = a;
      }
    }
    // The longest accepted text is 2045 characters: 2045 + 2 is 2047, which still passes, and the
    // NUL then fits the 2048-byte buffer.
    if (s.size() + piece.size() + 2 > kAamCmdRoom - 1) return false;
    s += piece;
  }
  memcpy(b->aamCmdBuf, s.c_str(), s.size() + 1);
  return true;
}

// Takes the first variable that is set in each list and reads <directory>/<terminal>.def. A
// missing terminal name, file or field is no error; the current defaults then stay.
void ReadTermDefinition() {
  CmdBlock* b = pCmdData;
  std::string sys;
  for (const char* key : {"QOR_SYSTEM", "DEZIZ_DBC", "DBC"})
    if (const char* v = CmdGetEnv(key)) {
      sys = v;
      break;
    }
  if (sys.empty()) sys = "/usr/qoc";
  sys += '/';
  std::string term;
  for (const char* key : {"QOR_TERM", "DEZIZ_TERM", "TERM"})
    if (const char* v = CmdGetEnv(key)) {
      term = v;
      break;
    }
  if (term.empty()) return;
  const std::string name = sys + term + ".def";
  int fd = OpenFull(name.c_str(), O_RDONLY);
  if (fd < 0) return;
  uint8_t def[30];
  // The 30 bytes at offset 512 hold the separator at 0, the extension length at 2, the data
  // extension at 3 and the AAM extension at 13. One length serves both extensions.
  const int64_t got = ReadAt(fd, def, sizeof def, 512);
  close(fd);
  if (got < 3) return;
  b->extSep = def[0];
  const uint32_t n = def[2];
  // The extension fields hold three characters; a longer one keeps the defaults.
  if (n > 3) return;
  // Each extension is checked against the bytes really read. With n = 3 the first needs 6 bytes
  // and the second 16, so a file ending between them changes defTXT alone.
  if (got >= static_cast<int64_t>(3 + n)) {
    memcpy(defTXT + 1, def + 3, n);
    defTXT[1 + n] = 0;
  }
  if (got >= static_cast<int64_t>(13 + n)) {
    memcpy(defAAM + 1, def + 13, n);
    defAAM[1 + n] = 0;
  }
  if (!Program()) {
    FhChangeDefaultExt(defTXT, 1);
    FhChangeDefaultExt(defAAM, 3);
  }
}

// One file field of the command: 0, -104 or -107; p is left behind it.
int32_t ReadName(char*& p, char* out) {
  // Emptied first, so a field left out between two commas comes back as an empty name rather than
  // as old content.
  out[0] = 0;
  if (gCmdLine) {
    if (*p != ',') {
      int32_t r = FhParseFName(p, out, static_cast<uint32_t>(strlen(p)), kNameRoom, 1);
      if (r == -1) return kRcIncomplete;
      if (r == -2) return kRcNameLong;
      p += r;
    }
    while (*p == ' ') ++p;
    if (*p == ',') ++p;
    while (*p == ' ') ++p;
    // The options must still follow a name, so a text that ends here is incomplete even if the
    // name itself was good.
    if (*p == 0) return kRcIncomplete;
    return 0;
  }
  uint32_t n = 0;
  // Stops at ';' without consuming it; Parse then sees it as an empty record length field and
  // moves on to the '-'.
  while (*p && *p != ';' && *p != ',' && *p != ' ') {
    if (n + 1 >= kNameRoom) return kRcNameLong;
    out[n++] = *p++;
  }
  out[n] = 0;
  if (*p == 0) return kRcIncomplete;
  // One separator is consumed and after it only spaces. In "a,,b" p is left on the second comma,
  // so the next call returns an empty name.
  if (*p == ',' || *p == ' ') {
    ++p;
    while (*p == ' ') ++p;
  }
  if (*p == 0) return kRcIncomplete;
  return 0;
}

int32_t Syntax() { return Msg(kRcKeySyntax, "Invalid key specification syntax."); }

// Reads a continuation line into the command buffer behind its first byte
// and returns where parsing goes on.
char* Continue() {
  CmdBlock* b = pCmdData;
  CmdOutInfoString(":");
  // Starting at index 1 leaves one valid byte in front, because ParseOptions steps p back by one
  // before its loop steps it forward again. The text already parsed is overwritten, which is
  // harmless as its keys and options are stored by then. Up to 2046 characters and the NUL fill
  // the buffer exactly.
  char* line = b->aamCmdBuf + 1;
  line[0] = 0;
  if (gAamdexProgram.readLine) gAamdexProgram.readLine(line, static_cast<int>(kAamCmdRoom - 2));
  // Input that does not come from a terminal is not echoed by one, so the line is printed to keep
  // the output complete.
  if (!isatty(0)) CmdPrintf("%s\n", line);
  return line;
}

// Walks the text one character at a time. Digits, '-' and 'x' collect a key field in the local
// state; whatever comes next closes that field through complete() and is then handled as an option
// letter or separator. Options go to the command block, gAam and the header, and keys straight
// into the header.
int32_t ParseOptions(char* p) {
  CmdBlock* b = pCmdData;
  AamHeader& h = gAam.header;
  // Uses the mark length in force before the data file is looked at; AamDetectEor runs later, in
  // OpenFiles.
  const uint32_t maxCol = 32767u - b->eorLen;
  int keys = KeyCount(h);
  uint32_t start = 0, end = 0;
  bool haveStart = false, dash = false, haveEnd = false, pendX = false;
  char prev = ' ';
  // Turns the collected field into a header entry and clears the state. "x5-9" gives start 4 with
  // the kKeyNotHashed bit and length 5; "7" gives start 6 and length 1. With nothing collected it
  // does nothing, so repeated commas and spaces are accepted.
  auto complete = [&]() -> int32_t {
    if (haveStart) {
      if (dash && !haveEnd) return Syntax();
      const uint32_t last = dash ? end : start;
      // Columns are counted from 1, so column 0 is refused, and so is a range that runs backwards
      // such as "9-5".
      if (start == 0 || last < start) return Syntax();
      if (keys >= kMaxKeys) return Msg(kRcAamTooManyKeys, "Too many keys have been selected.");
      h.keyStart[keys] = static_cast<uint16_t>((start - 1) | (pendX ? kKeyNotHashed : 0));
      h.keyLen[keys] = static_cast<uint16_t>(last - start + 1);
      ++keys;
    } else if (pendX || dash) {
      return Syntax();
    }
    start = end = 0;
    haveStart = dash = haveEnd = pendX = false;
    return 0;
  };
  for (;; ++p) {
    char c = *p;
    const char lc = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= '0' && c <= '9') {
      uint32_t& n = dash ? end : start;
      n = n * 10 + static_cast<uint32_t>(c - '0');
      // Checked after every digit, which keeps the value small enough that a long row of digits
      // can't overflow it.
      if (n > maxCol) return Msg(kRcColumnLarge, "A key specification is too large.");
      (dash ? haveEnd : haveStart) = true;
      prev = c;
      continue;
    }
    if (c == '-') {
      if (dash || !haveStart) return Syntax();
      dash = true;
      prev = c;
      continue;
    }
    if (lc == 'x') {
      // The 'x' must stand before its field: "x5" is valid, "5x" and "xx5" are not.
      if (haveStart || pendX) return Syntax();
      pendX = true;
      prev = c;
      continue;
    }
    // Must come before the switch, so the field in front of an option or the closing NUL is stored
    // before that character takes effect.
    if (int32_t e = complete()) return e;
    if (c == 0) break;
    if (c == ':' && Program()) {
      p = Continue();
      if (*p == 0) break;
      // Cancels the loop's own increment, so the first character of the new line is not skipped.
      --p;
      prev = ' ';
      continue;
    }
    switch (lc) {
      case ' ':
      case ',': break;
      // Ends the options successfully; the text behind '>' is not looked at.
      case '>': return 0;
      case 'i':
      case 'r':
        (lc == 'i' ? gAam.optI : gAam.optR) = 1;
        // These two must be the last character of the command, as the keys and options then come
        // from the existing index.
        if (p[1] != 0) return Msg(kRcAamLineLong, "The input line is too long.");
        break;
      case 'b': b->expandTabs = 0; break;
      case 'd': {
        const uint8_t v = static_cast<uint8_t>(p[2]);
        if (p[1] != '=' || v < 32 || v > 126) return Syntax();
        b->aamDontCare = v;
        // Leaves p on the value's character, and the loop's increment moves behind it. The 'o='
        // form does the same.
        p += 2;
        break;
      }
      case 'm': gAam.aamOpts |= 0x02; break;
      case 'n': b->progressLines = 0; gAam.aamOpts |= 0x01; break;
      case 'o':
        if (p[1] == '=') {
          if (p[2] == '1') gAam.optO = 1;
          else if (p[2] == '2') gAam.optO = 2;
          else if (isdigit(static_cast<unsigned char>(p[2])))
            return Msg(kRcOptO, "Invalid 'O' option value!");
          else return Syntax();
          p += 2;
        } else {
          // A bare 'o' means the same as "o=2".
          gAam.optO = 2;
        }
        break;
      // "p10='AB'" stores column 9, operator '=', the two characters and length 2. Up to eight
      // characters are taken, and empty quotes give length 0. The case ends with p on the closing
      // quote.
      case 'p': {
        ++p;
        uint32_t col = 0;
        bool digits = false;
        while (*p >= '0' && *p <= '9') {
          col = col * 10 + static_cast<uint32_t>(*p++ - '0');
          digits = true;
          if (col > maxCol) return Msg(kRcColumnLarge, "A key specification is too large.");
        }
        if (!digits || col == 0) return Syntax();
        const char op = *p++;
        // The order of the tests matters: if the text ended at the operator, op is NUL and the
        // second test, which would read further, is not made.
        if ((op != '=' && op != '#') || *p++ != '\'') return Syntax();
        uint8_t n = 0;
        while (*p && *p != '\'') {
          if (n == 8) return Syntax();
          h.primaryChars[n++] = static_cast<uint8_t>(*p++);
        }
        if (*p != '\'') return Syntax();
        h.primaryCol = static_cast<uint16_t>(col - 1);
        h.primaryOp = static_cast<uint8_t>(op);
        h.primaryLen = n;
        break;
      }
      case 'q': b->optQ = 1; gAam.aamOpts |= 0x04; break;
      case 's': b->optS = 1; break;
      case 'u': gAam.optU = 1; b->upper = 1; break;
      case 'v': b->optV = 1; break;
      case 'w': b->optW = 1; break;
      case 'y': b->optY = 1; gAam.aamOpts |= 0x08; break;
      case 'z': gAam.optZ = 1; gAam.aamOpts |= 0x10; break;
      case '?': Help(); return kRcHelp;
      default:
        // An unknown character behind a space ends the options quietly, so "1-5 foo" keeps its
        // key, while "1-5,foo" is a syntax error. As prev starts as a space, an unknown first
        // character also ends them, and Parse then reports the missing keys.
        if (prev == ' ') return 0;
        return Syntax();
    }
    prev = c;
  }
  return 0;
}

// Reads "data[,index][,Lnnn] -options" into the command block and gAam, after the environment
// settings that influence names and hashing. Returns 0, or a code; for codes other than the help
// result the message is left in msg. With "-r" it runs a second time, on the text rebuilt from the
// header.
int32_t Parse(char* text) {
  CmdBlock* b = pCmdData;
  AamHeader& h = gAam.header;
  // Any value but "Mixed", in upper or lower case, turns lower-case names on; with neither
  // variable set the default stays.
  if (const char* v = CmdGetEnv("QOR_FNC") ? CmdGetEnv("QOR_FNC") : CmdGetEnv("DEZIZ_FNC"))
    b->lowerNames = strcasecmp(v, "Mixed") != 0;
  ReadTermDefinition();
  if (const char* v = CmdGetEnv("QOR_AAMUPPER")) {
    CopyText(b->aamXlatName, sizeof b->aamXlatName, v);
    int fd = OpenFull(b->aamXlatName, O_RDONLY);
    if (fd < 0) return Msg(kRcAamXlatOpen, "Unable to open AAM Uppercase Translation File!");
    struct stat st;
    // The table needs one entry for each of the 256 byte values, so another file size is refused.
    // aamUpper is set only after a full read, and the build hands it to the hashing.
    const bool ok = fstat(fd, &st) == 0 && st.st_size == 256 &&
                    ReadAt(fd, b->aamXlat, 256, 0) == 256;
    close(fd);
    if (!ok) return Msg(kRcAamXlatErr, "AAM Uppercase Translation File error!");
    b->aamUpper = b->aamXlat;
  }
  char* p = text;
  while (*p == ' ') ++p;
  if (int32_t e = ReadName(p, b->inName)) {
    return Msg(e, e == kRcNameLong ? "One of the filenames is too long."
                                   : "The command line is incomplete.  Use -? option.");
  }
  gAam.aamName[0] = 0;
  // A '-' here means that the index name was left out, as in "data -1-5". OpenFiles then derives
  // it from the data file's name.
  if (*p != '-' && !(gCmdLine && *p == ';')) {
    if (int32_t e = ReadName(p, gAam.aamName)) {
      gAam.aamName[0] = 0;
      return Msg(e, e == kRcNameLong ? "One of the filenames is too long."
                                     : "The command line is incomplete.  Use -? option.");
    }
  }
  if (*p != '-') {
    char field[256];
    uint32_t n = 0;
    while (*p && *p != ',' && *p != ' ' && *p != '-' && *p != ';') {
      if (n >= 254) return Msg(kRcNameLong, "One of the filenames is too long.");
      field[n++] = static_cast<char>(tolower(static_cast<unsigned char>(*p++)));
    }
    field[n] = 0;
    // An empty field is allowed: recordLength then stays 0 and AamReadRecord takes the length from
    // the first record.
    if (n) {
      char* e = nullptr;
      const unsigned long v = field[0] == 'l' && isdigit(static_cast<unsigned char>(field[1]))
                                  ? strtoul(field + 1, &e, 10) : 0;
      // The zero test comes first because e is still null when strtoul was not called. A number
      // too big for strtoul comes back as its maximum and fails the range test.
      if (v == 0 || *e != 0 || v > 32767u - b->eorLen)
        return Msg(kRcRecLenField, "Invalid record length specification.");
      // Kept without the end-of-record mark, whose length is not known until OpenFiles has
      // examined the data file.
      gAam.lValue = static_cast<uint32_t>(v);
    }
    while (*p && *p != '-') ++p;
    if (*p == 0) return Msg(kRcIncomplete, "The command line is incomplete.  Use -? option.");
  }
  if (*p == '-') ++p;
  if (int32_t e = ParseOptions(p)) return e;
  // ON acts like the 'z' option, including its bit in the header. This has to come before the
  // option byte is copied into the header below.
  if (const char* v = CmdGetEnv("QOR_NOPATH")) {
    if (b->debug) CmdPrintf("'QOR_NOPATH=%s'\n", v);
    if (strcasecmp(v, "ON") == 0) {
      gAam.optZ = 1;
      gAam.aamOpts |= 0x10;
    }
  }
  h.aamdexOpts = gAam.aamOpts;
  // "-i" and "-r" need no keys of their own; OpenIndex takes them from the index.
  if (gAam.optI || gAam.optR || KeyCount(h) > 0) return 0;
  return Msg(kRcIncomplete, "The command line is incomplete.  Use -? option.");
}

// '$' macros (not in the program) and the portable form.
bool Resolve(char* name) {
  CmdBlock* b = pCmdData;
  if (name[0] == '$' && !Program()) {
    char copy[512], out[512];
    CopyText(copy, sizeof copy, name);
    const char* r = MacroFN(copy, out);
    // The expansion must fit the 256 bytes that the name is treated as having; an empty result
    // leaves the name as typed.
    if (r == nullptr || strlen(r) >= 256) return false;
    if (r[0]) memmove(name, r, strlen(r) + 1);
  }
  return Dpt2VorFormatUtil(name, 256, b->extSep, 0) != 0;
}

// Settles and opens the data file first, because missing parts of the index name come from it. On
// failure the caller runs AamCmdCleanup(1), which deletes whatever outName names, so outName is
// emptied on each path where that file must not be touched.
int32_t OpenFiles() {
  CmdBlock* b = pCmdData;
  // Resolve changes the name in place, so the typed form is kept for the error message.
  const std::string typed = b->inName;
  if (!Resolve(b->inName))
    return Msg(kRcUnresolvedIn, "Unable to resolve name for source file ", typed.c_str());
  _splitpath(b->inName, b->inDrive, b->inDir, b->inFname, b->inExt);
  if (strcmp(b->inExt, ".") == 0) b->inExt[0] = 0;
  if (b->inExt[0] == 0) CopyText(b->inExt, kNameField, defTXT);
  CmdSearchPath(b->inDir, b->inFname, b->inExt);
  _makepath(b->inName, b->inDrive, b->inDir, b->inFname, b->inExt);
  const size_t base = strlen(b->inFname) + strlen(b->inExt);
  // The limit follows what AamWriteIndex puts in the header: with 'z' the part behind the last
  // '/', otherwise the path as well.
  if (gAam.optZ) {
    if (base > 255)
      return Msg(kRcNameZ, "Filename+Extension size limited to 255 characters with 'z' option!");
  } else if (base + strlen(b->inDir) + (b->optY ? 0 : strlen(b->inDrive)) > 255) {
    return Msg(kRcNameFull,
               "Full Path+Filename+Extension size limited to 255 characters without 'z' option!");
  }
  b->inFd = OpenFull(b->inName, O_RDONLY);
  if (b->inFd < 0) {
    if (b->optQ) return Msg(kRcOpenIn, "Can't open source file ", b->inName);
    // O_EXCL makes sure that dataCreated is set only for a file made by this run. Otherwise the
    // cleanup after a failure could delete data that existed before.
    b->inFd = OpenFull(b->inName, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (b->inFd < 0) return Msg(kRcOpenIn, "Can't open source file ", b->inName);
    b->dataCreated = 1;
  }
  struct stat ds;
  if (fstat(b->inFd, &ds) == 0) {
    gAam.dataDev = ds.st_dev;
    gAam.dataIno = ds.st_ino;
  }
  char* out = b->outName;
  CopyText(out, kNameField, gAam.aamName);
  if (out[0]) {
    const std::string t = out;
    if (!Resolve(out)) {
      Msg(kRcAamUnresolved, "Unable to resolve name for .aam file ", t.c_str());
      out[0] = 0;
      return kRcAamUnresolved;
    }
  }
  _splitpath(out, b->outDrive, b->outDir, b->outFname, b->outExt);
  // With no index name given, /d/sales.txt leads to /d/sales.AAM under the default extension: the
  // name comes from the data file here and the directory a few lines below.
  if (strcmp(b->outExt, ".") == 0) b->outExt[0] = 0;
  if (b->outFname[0] == 0) CopyText(b->outFname, kNameField, b->inFname);
  if (b->outExt[0] == 0) CopyText(b->outExt, kNameField, defAAM);
  CmdSearchPath(b->outDir, b->outFname, b->outExt);
  if (b->outDrive[0] == 0 && b->outDir[0] == 0) {
    CopyText(b->outDrive, sizeof b->outDrive, b->inDrive);
    CopyText(b->outDir, kNameField, b->inDir);
  }
  _makepath(out, b->outDrive, b->outDir, b->outFname, b->outExt);
  // Equal name and extension are refused even in different directories, so /a/x.dat can't be
  // indexed into /b/x.dat.
  std::string outBase = std::string(b->outFname) + b->outExt;
  std::string inBase = std::string(b->inFname) + b->inExt;
  const std::string full = Full(out);
  struct stat os;
  // The same file under another name (a link, another directory spelling) is
  // refused too: the AAM file is opened without truncation and cut only once
  // it is known to be another file than the data file.
  const bool same = outBase == inBase ||
                    (stat(full.c_str(), &os) == 0 && os.st_dev == gAam.dataDev &&
                     os.st_ino == gAam.dataIno);
  if (same) {
    // Without this the cleanup would unlink outName, which here may be the data file itself.
    out[0] = 0;
    return Msg(kRcSameFile, "The Output file name can not be same as Input name.");
  }
  int fd;
  do fd = open(full.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  // Repeats the comparison on the open descriptor, since the name may have come to mean another
  // file after the stat above. Only after this is truncation allowed.
  if (fd >= 0 && (fstat(fd, &os) != 0 || (os.st_dev == gAam.dataDev && os.st_ino == gAam.dataIno))) {
    close(fd);
    out[0] = 0;
    return Msg(kRcSameFile, "The Output file name can not be same as Input name.");
  }
  if (fd < 0 || ftruncate(fd, 0) != 0) {
    if (fd >= 0) close(fd);
    // The message is built before out is cleared because it contains that name.
    Msg(kRcCreateOut, "Can't create output file ", out);
    out[0] = 0;
    return kRcCreateOut;
  }
  b->outFd = fd;
  // Has to run before the record length is set and the first block is read: it determines eorLen
  // and moves the file position. A file without any mark keeps the mark set by default.
  if (AamDetectEor(b->inFd, b->inBuf, kInBlock) < 0)
    return Msg(kRcSize, "Unable to determine file size for input file.", b->inName);
  if (b->debug) CmdPrintf("\nOpened %s as input file\n", b->inName);
  // The length counts the mark: "L80" on a file with CR LF gives 82.
  if (gAam.lValue) gAam.recordLength = gAam.lValue + b->eorLen;
  int32_t code = 0;
  gAam.inPos = 0;
  // Fills the buffer ahead of the first AamReadRecord, which starts at inPos and asks for more
  // only once inCount is used up.
  gAam.inCount = AamReadBlock(b->inFd, &code);
  if (code) return code;
  if (gAam.inCount == 0) {
    // The first read at offset 0 counts as a repeat, because lastRead is 0 too. In a file with
    // data the next read clears the count; for an empty file it is cleared here, and inEof stops
    // further reads.
    gAam.rereads = 0;
    gAam.inEof = true;
  }
  return 0;
}

// The reverse of complete() in ParseOptions: start 4 and length 5 give "5-9". A comma follows only
// when another key does.
void KeySpecText(std::string& s, const AamHeader& h, int i) {
  if (h.keyLen[i] == 0) return;
  char t[32];
  const uint32_t start = KeyColumn(h, i);
  if (h.keyStart[i] & kKeyNotHashed) s += 'x';
  if (h.keyLen[i] == 1) snprintf(t, sizeof t, "%u", start + 1);
  else snprintf(t, sizeof t, "%u-%u", start + 1, start + h.keyLen[i]);
  s += t;
  if (i < kMaxKeys - 1 && h.keyLen[i + 1] != 0) s += ',';
}

// The options part of a header's command: "L<n> -" and the options.
std::string OptionText(const AamHeader& h) {
  std::string s = "L";
  s += std::to_string(h.recordLen);
  s += " -";
  if (h.dontCare != '?' && h.dontCare != 0) s += std::string("D=") + static_cast<char>(h.dontCare) + ",";
  // The position is the bit number in aamdexOpts, matching the values ParseOptions sets: 0x01 for
  // n, 0x02 for m, 0x04 for q, 0x08 for y and 0x10 for z. Reordering the letters would change the
  // meaning of existing indexes.
  static const char* const kBits[] = {"n,", "m,", "q,", "y,", "z,"};
  for (int i = 0; i < 5; ++i)
    if (h.aamdexOpts & (1u << i)) s += kBits[i];
  if (h.flags & kHfUpper) s += "u,";
  // AamWriteIndex sets 0x2A for 's', 0x22 for 'v' and 0x20 for 'w'. Each set contains the next, so
  // the widest is tested first and one letter is written.
  if (h.flags & kHfCompress) s += "s,";
  else if (h.flags & kHfVariable) s += "v,";
  else if (h.flags & kHfAppend) s += "w,";
  if ((h.osType & 3) == 1) s += "o=1,";
  else if ((h.osType & 3) == 2) s += "o=2,";
  if (h.primaryOp == '=' || h.primaryOp == '#') {
    char t[32];
    snprintf(t, sizeof t, "p%u%c'", h.primaryCol + 1u, h.primaryOp);
    s += t;
    // The characters are stored without a NUL, so the length decides how many are copied.
    s.append(reinterpret_cast<const char*>(h.primaryChars), h.primaryLen);
    s += "',";
  }
  return s;
}

std::string AllKeys(const AamHeader& h) {
  std::string s;
  for (int i = 0; i < kMaxKeys && h.keyLen[i]; ++i) KeySpecText(s, h, i);
  return s;
}

// Shows the command of the header: the first three key fields on the first
// line, eight on each further one; lines that go on end in ':'.
int32_t ShowCommand(const std::string& head) {
  CmdBlock* b = pCmdData;
  const AamHeader& h = gAam.header;
  const int n = KeyCount(h);
  if (n == 0) {
    b->outName[0] = 0;
    return Msg(kRcAamNoKeys, "No keys defined. Invalid .AAM file");
  }
  std::string line = head + OptionText(h);
  int i = 0;
  bool first = true;
  while (i < n) {
    // Twelve keys are shown as lines of three, eight and one.
    const int upto = first ? 3 : i + 8;
    for (; i < n && i < upto; ++i) KeySpecText(line, h, i);
    // The ':' takes the place of the comma and is what ParseOptions in program mode reads as a
    // request for another line, so the shown text can be entered again.
    if (i < n && !line.empty() && line.back() == ',') line.back() = ':';
    if (first) CmdPrintf("\n%s %s\n", b->cmdName, line.c_str());
    else CmdPrintf("%s\n", line.c_str());
    first = false;
    line.clear();
  }
  return 0;
}

// Here the first name of the command is the index, not the data file. The header is decoded into
// gAam.header; "-i" then prints the command, while "-r" leaves it in aamCmdBuf for FhAamIndex to
// parse again. The index is only read.
int32_t OpenIndex() {
  CmdBlock* b = pCmdData;
  AamHeader& h = gAam.header;
  char* out = b->outName;
  const std::string field = b->inName;
  CopyText(out, kNameField, field.c_str());
  if (!Resolve(out)) {
    out[0] = 0;
    return Msg(kRcAamUnresolved, "Unable to resolve name for .aam file ", field.c_str());
  }
  _splitpath(out, b->outDrive, b->outDir, b->outFname, b->outExt);
  if (strcmp(b->outExt, ".") == 0) b->outExt[0] = 0;
  if (b->outExt[0] == 0) CopyText(b->outExt, kNameField, defAAM);
  CmdSearchPath(b->outDir, b->outFname, b->outExt);
  _makepath(out, b->outDrive, b->outDir, b->outFname, b->outExt);
  const std::string name = out;
  // From here on the name is kept out of the cleanup: the existing file stays.
  out[0] = 0;
  int fd = OpenFull(name.c_str(), O_RDONLY);
  if (fd < 0) return Msg(kRcAamOpenIdx, "Couldn't open .aam file ", name.c_str());
  uint8_t raw[kHeaderSize];
  // An older, shorter header fills just part of the buffer; the rest must read as zero.
  memset(raw, 0, sizeof raw);
  const int64_t got = ReadAt(fd, raw, sizeof raw, 0);
  close(fd);
  // The two bytes of a valid version word are complements, as in 0xFB04, where 0xFB ^ 0x04 is
  // 0xFF. The test gives the same answer in either byte order.
  auto complement = [](const uint8_t* p) { return static_cast<uint8_t>(p[0] ^ p[1]) == 0xFF; };
  if (got < static_cast<int64_t>(kHeader87Size))
    return Msg(kRcAamNotAam, "Not a valid .aam file ", name.c_str());
  const bool current = complement(raw + off::kVersion);
  if (!current && !complement(raw + off87::kTag))
    return Msg(kRcAamNotAam, "Not a valid .aam file ", name.c_str());
  const uint16_t v = current ? static_cast<uint16_t>(raw[4] | raw[5] << 8)
                             : static_cast<uint16_t>(raw[254] | raw[255] << 8);
  const uint16_t native = current ? 0xFB04 : 0xFC03;
  // The version word as this machine reads it, in either byte order.
  uint16_t mine;
  memcpy(&mine, raw + (current ? off::kVersion : off87::kTag), 2);
  (void)v;
  if (mine != native && mine != static_cast<uint16_t>(native >> 8 | native << 8) &&
      !(!current && (mine == kTag87SwappedAlt || mine == 0xFD02)))
    return Msg(kRcAamVersion, "Invalid version of file: ", name.c_str());
  if (!current) CmdOutInfoString("\nConverting from 8.x to 9.x format\n");
  DecodedHeader info;
  uint16_t detail = 0;
  const uint16_t e = DecodeAamHeader(raw, static_cast<size_t>(got), &h, &info, &detail);
  if (e != 0 && e != 0x4920) return Msg(kRcAamNotAam, "Not a valid .aam file ", name.c_str());
  h.osType = current ? h.osType : 0;
  // For the older form these bytes are not used as options, so no option letters are derived from
  // them.
  if (!current) h.aamdexOpts = h.reserved23 = 0;
  // From here inName is the data file recorded in the index, no longer the index name that was
  // typed.
  CopyText(b->inName, kNameField, h.dataName);
  std::string head = std::string(h.dataName) + " " + name + " ";
  if (gAam.optR) {
    std::string text = head + OptionText(h) + AllKeys(h);
    if (KeyCount(h) == 0) return Msg(kRcAamNoKeys, "No keys defined. Invalid .AAM file");
    if (text.size() >= kAamCmdRoom) {
      CmdOutInfoString("\n\nRe-index command buffer overflow !!\n");
      // The text was printed just above, so msg stays empty and the caller prints nothing more.
      return Msg(kRcAamCmdBuf, "");
    }
    memcpy(b->aamCmdBuf, text.c_str(), text.size() + 1);
    return 0;
  }
  return ShowCommand(head);
}

void ClockText(time_t t, char* out) {
  char text[32];
  ctime_r(&t, text);
  // ctime_r gives "Www Mmm dd hh:mm:ss yyyy", so the time is the eight characters from index 11.
  // The destination needs nine bytes.
  memcpy(out, text + 11, 8);
  out[8] = 0;
}

// Runs at the start and again before a rebuilt command is parsed, so nothing of the first pass
// leaks into the second. It clears gAam without freeing, so it must run before the record buffer
// is allocated.
void Defaults() {
  CmdBlock* b = pCmdData;
  CmdInitDefaults();
  memset(&gAam, 0, sizeof gAam);
  InitAamHeader(&gAam.header);
  b->aamDontCare = '?';
  b->progressCountdown = 1000;
}

int32_t FailParse(int32_t rc) {
  CmdBlock* b = pCmdData;
  // The help text has been printed already and there is no message to show.
  if (rc != kRcHelp) {
    CmdPrintf("%s\n", b->msg);
    if (rc == kRcAamXlatOpen || rc == kRcAamXlatErr)
      CmdPrintf("\nAAM Uppercase translation: file = '%s'\n", b->aamXlatName);
  }
  AamCmdCleanup(1);
  return rc;
}

void FreeBuffers() {
  CmdBlock* b = pCmdData;
  auto release = [](auto*& p) {
    if (p) CmdFree(p);
    // Cleared pointers let the cleanup run again without freeing twice.
    p = nullptr;
  };
  release(b->aamBits);
  release(b->aamCmdBuf);
  release(b->inBuf);
  release(b->pathList);
  release(gAam.record);
  CmdSetEnvSource(nullptr, nullptr);
}

}  // namespace

extern "C" {

void AamCloseLog(void) {
  CmdBlock* b = pCmdData;
  if (b == nullptr || b->log == nullptr) return;
  fflush(b->log);
  const int fd = fileno(b->log);
  const int fl = fcntl(fd, F_GETFL);
  // The blocking mode belongs to the open file, which others may share, so non-blocking mode is
  // taken off before the log is let go.
  if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // A stream passed in by the caller stays open; only one opened for the log pre-option is closed.
  if (b->logOpenedHere) fclose(b->log);
  b->logOpenedHere = 0;
  b->log = nullptr;
}

void AamCmdCleanup(uint8_t failed) {
  CmdBlock* b = pCmdData;
  if (b == nullptr) return;
  if (b->inFd >= 0 && CloseFd(&b->inFd) != 0) CmdOutInfoString("Close (txtFh) failed.\n");
  if (b->outFd >= 0 && CloseFd(&b->outFd) != 0) CmdOutInfoString("Close (aamFh) failed.\n");
  // After a failure the partial index and a data file created by this run are removed. An empty
  // outName means that there is no index to delete.
  if (failed) {
    if (b->outName[0]) unlink(Full(b->outName).c_str());
    b->outName[0] = 0;
    if (b->dataCreated) unlink(Full(b->inName).c_str());
    b->dataCreated = 0;
  }
  FreeBuffers();
  // On success the log stays open, because FhAamIndex still prints the times or the format
  // message.
  if (failed) AamCloseLog();
}

// Runs one command from start to end: arguments, log, buffers, pre-options, parsing, opening,
// build and the final format check. Once the buffers are requested, each exit goes through
// AamCmdCleanup. It returns 0 for a built index, kRcShown after "-i", and another code otherwise.
int32_t FhAamIndex(int32_t argc, char** argv, char* commandText, const char* managerAddress,
                   FILE* log) {
  if (managerAddress != nullptr && !Program()) {
    // The data-manager client runs the command remotely; without it no data
    // manager can be reached.
    return FhManSortIndex(commandText, managerAddress, 0, 1);
  }
  if (!CmdBlockAllocate()) return kRcAamNoMemory;
  CmdBlock* b = pCmdData;
  memset(b, 0, sizeof *b);
  if (commandText != nullptr && !Program()) {
    gCmdLine = commandText;
    BreakUpCmdLine(commandText);
    argc = b->argc;
    if (argc == kArgsOverflow) return kRcCmdTooLong;
    CopyText(b->cmdName, sizeof b->cmdName, "AAMDEX");
  } else {
    gCmdLine = nullptr;
    if (argc > kMaxArgs + 1) return kRcCmdTooLong;
    for (int32_t i = 0; i < argc; ++i) b->argv[i] = argv[i];
    b->argv[argc > 0 ? argc : 0] = nullptr;
    CopyText(b->cmdName, sizeof b->cmdName, "voraamdx");
  }
  argv = b->argv;
  Defaults();
  b->log = log;
  int32_t next;
  bool append;
  // Also sets next to the first argument still to be handled. If the named log can't be opened,
  // the caller's log stays in use.
  if (const char* name = CmdLogPreOption(argc, argv, &next, &append)) {
    if (FILE* f = fopen64(Full(name).c_str(), append ? "ae" : "we")) {
      b->log = f;
      b->logOpenedHere = 1;
    }
  }
  b->aamBits = CmdMalloc(kBlockBytes);
  b->aamCmdBuf = static_cast<char*>(CmdMalloc(kAamCmdRoom));
  b->inBuf = static_cast<uint8_t*>(CmdMalloc(kAamInRoom));
  if (!b->aamBits || !b->aamCmdBuf || !b->inBuf) {
    CmdOutInfoString("Insufficient memory.\n");
    AamCmdCleanup(1);
    return kRcAamNoMemory;
  }
  b->aamCmdBuf[0] = 0;
  if (b->log == nullptr) {
    if (argc <= 1) {
      Help();
      AamCmdCleanup(1);
      return kRcHelp;
    }
  } else {
    // Unbuffered, so messages appear at once and keep their order with other output to the same
    // place.
    setvbuf(b->log, nullptr, _IONBF, 0);
    if (!isatty(fileno(b->log))) {
      b->logIsTerminal = 0;
      b->progressLines = 0;
      for (int32_t i = 0; i < argc; ++i)
        if (strlen(CmdArgText(i)) > kAamCmdRoom - 2) {
          Msg(kRcAamCmdBuf, "\n\nCommand buffer overflow !!\n");
          AamCmdCleanup(1);
          return kRcAamCmdBuf;
        }
      CmdEchoArgs(argc);
    }
    // The log's descriptor may be shared with other writers (a shell's
    // standard output): it stays in blocking mode.
    if (Program()) CmdPrintf("\nVORNEXA UNIX FILE AAMDEX COMMAND   %s", gAamdexProgram.version);
    if (argc < 2) {
      Help();
      AamCmdCleanup(1);
      return kRcHelp;
    }
  }
  // Saved because Defaults, run again for "-r", would lose the decision made above for a log that
  // is no terminal.
  const bool progress = b->progressLines;
  char startText[9], stopText[9];
  const time_t start = time(nullptr);
  ClockText(start, startText);
  // The build only sets bits and WriteBlock clears the block after each write, so the first block
  // must start out as zeros.
  memset(b->aamBits, 0, kBlockBytes);
  while (next < argc && argv[next][0] == '-') {
    const char* a = argv[next];
    const char opt = static_cast<char>(tolower(static_cast<unsigned char>(a[1])));
    if (opt == 'd') {
      b->debug = 1;
    } else if (opt == 'i') {
      const char* name = a + 2;
      if (name[0] == 0) {
        if (next + 1 >= argc || argv[next + 1][0] == '-') {
          CmdOutInfoString("Invalid parameter for -i option!\n");
          AamCmdCleanup(1);
          return kRcAamIniParam;
        }
        // The name may follow directly, as in "-iname", or be the next argument, which is then
        // consumed here.
        name = CmdArgText(++next);
      }
      while (*name && static_cast<unsigned char>(*name) <= ' ') ++name;
      const char* slash = strrchr(name, '/');
      // Only the part behind the last '/' is searched, so "/cfg.d/run" still gets ".ini".
      const bool hasDot = strchr(slash ? slash : name, '.') != nullptr;
      if (strlen(name) + (hasDot ? 0 : 4) >= sizeof b->iniName) {
        CmdPrintf("The ini file name is longer than %zu characters.\n", sizeof b->iniName - 1);
        AamCmdCleanup(1);
        return kRcAamIniParam;
      }
      snprintf(b->iniName, sizeof b->iniName, "%s%s", name, hasDot ? "" : ".ini");
      // Comes before the path lookup below and the lookups in Parse, so that they see this source.
      CmdSetEnvSource(b->iniName, b->envValue);
    } else if (opt == '?') {
      Help();
      AamCmdCleanup(1);
      return kRcHelp;
    }
    ++next;
  }
  if (!JoinCommand(next, argc)) {
    Msg(kRcAamCmdBuf, "\n\nCommand buffer overflow !!\n");
    AamCmdCleanup(1);
    return kRcAamCmdBuf;
  }
  for (const char* key : {"QOR_PATH", "DEZIZ_DBPATH", "DBPATH"})
    if (const char* v = CmdGetEnv(key)) {
      const size_t n = strlen(v) + 1;
      // Without memory for the copy the run goes on with no path list.
      if ((b->pathList = static_cast<char*>(CmdMalloc(static_cast<uint32_t>(n)))))
        memcpy(b->pathList, v, n);
      break;
    }
  if (b->debug) {
    if (b->iniName[0]) CmdPrintf("Using INI file: %s\n", b->iniName);
    else CmdOutInfoString("INI file NOT USED!\n");
  }
  int32_t rc = Parse(b->aamCmdBuf);
  if (rc != 0) return FailParse(rc);
  if (gAam.optI || gAam.optR) {
    rc = OpenIndex();
    if (rc != 0) {
      if (b->msg[0]) CmdPrintf("%s\n", b->msg);
      AamCmdCleanup(1);
      return rc;
    }
    if (gAam.optI) {
      AamCmdCleanup(0);
      AamCloseLog();
      return kRcShown;
    }
    // The new header comes from the rebuilt text alone.
    const uint8_t debug = b->debug;
    // A copy is kept while Defaults resets the state, then written back to the buffer for the
    // second Parse.
    std::string text = b->aamCmdBuf;
    memset(b->inName, 0, sizeof b->inName);
    memset(b->outName, 0, sizeof b->outName);
    Defaults();
    b->debug = debug;
    b->progressLines = progress;
    memcpy(b->aamCmdBuf, text.c_str(), text.size() + 1);
    memset(b->aamBits, 0, kBlockBytes);
    // The rebuilt text contains neither 'i' nor 'r', so from here "-r" is an ordinary build that
    // replaces the index.
    rc = Parse(b->aamCmdBuf);
    if (rc != 0) return FailParse(rc);
  }
  rc = OpenFiles();
  if (rc != 0) {
    if (b->msg[0]) CmdPrintf("%s\n", b->msg);
    AamCmdCleanup(1);
    return rc;
  }
  // With a known length the block limit is fixed here: 1,000,000 bytes at 100 per record are
  // 10,000 records, and 10,000 >> 11 is 4. With an unknown length and a file that has data, it
  // stays open until AamBuildBlocks needs it.
  rc = AamBlockLimit(1);
  if (rc != 0) {
    CmdOutInfoString("Unable to retrieve EOF size of input data file!\n");
    AamCmdCleanup(1);
    return rc;
  }
  if (!gAam.optU) CmdOutInfoString("AAM Uppercase translation: NOT USED\n");
  else if (b->aamUpper) CmdPrintf("AAM Uppercase translation: file = '%s'\n", b->aamXlatName);
  else CmdOutInfoString("AAM Uppercase translation: DEFAULT\n");
  CmdPrintf("Aamdexing %s into %s\n", b->inName, b->outName);
  // The extra bytes hold the end-of-record mark and the NUL that AamReadRecord puts behind the
  // record.
  gAam.record = static_cast<uint8_t*>(CmdMalloc(kAamRecRoom + 8));
  if (gAam.record == nullptr) {
    CmdOutInfoString("Temporary key storage allocation failed.\n");
    AamCmdCleanup(1);
    return kRcAamNoMemory;
  }
  rc = AamWriteIndex();
  if (rc != 0) {
    CmdPrintf("WARNING!  %s failed.\n", b->cmdName);
    AamCmdCleanup(1);
    return rc;
  }
  // Errors the system held back during the writes show up here, so the index counts as built only
  // after this succeeds.
  if (fsync(b->outFd) != 0) {
    CmdPrintf("\n%s\n", "Unable to write segment of aamdex file");
    CmdPrintf("WARNING!  %s failed.\n", b->cmdName);
    AamCmdCleanup(1);
    return kRcAamShortWrite;
  }
  AamCmdCleanup(0);
  // The options must admit what the build found: variable lengths need 'v', tabs counted as space
  // compression need 's', and an overlong record is never accepted. One 78-byte record in an
  // 80-byte file without 'v' is enough to have the index deleted.
  if ((b->optV || !b->varFound) && (b->optS || !b->spaceFound) && !b->longFound) {
    const time_t stop = time(nullptr);
    ClockText(stop, stopText);
    char elapsed[9];
    ctimex(static_cast<uint32_t>(stop - start), elapsed);
    CmdPrintf("Start time = %s  Stop time = %s  Elapsed time = %s\n", startText, stopText, elapsed);
    AamCloseLog();
    return 0;
  }
  CmdOutInfoString("Data file is not in the correct format.  Aamdex file will be deleted.\n");
  // The cleanup above closed the file but, as it was told of no failure, kept outName, which is
  // needed here.
  unlink(Full(b->outName).c_str());
  AamCloseLog();
  return kRcAamBadForm;
}

int32_t FhAamCmdGetFileCommandLine(const uint8_t* header, char* destination, uint32_t size) {
  // The text is built here, never in a command block a running utility uses.
  AamHeader h;
  DecodedHeader info;
  uint16_t detail = 0;
  const uint16_t e = DecodeAamHeader(header, kHeaderSize, &h, &info, &detail);
  std::string text;
  if (e == 0 || e == 0x4920) text = OptionText(h) + AllKeys(h);
  // The comparison includes equality to leave room for the NUL: a text of 99 characters needs a
  // size of at least 100.
  if (text.size() >= size) {
    CopyText(destination, size, "Error: Command line too large!");
    return -2;
  }
  memcpy(destination, text.c_str(), text.size() + 1);
  return 0;
}

}  // extern "C"
