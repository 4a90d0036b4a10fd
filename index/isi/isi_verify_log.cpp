// The ISI verify log: while the host's verify option is on, every failure on
// an engine path writes an entry to a text file of the process (a dump of the
// index state, for damaged tree sectors a hex dump of the sector), and every
// tree sector read is checked for structural damage. The module installs the
// engine's verify hooks at start-up. Every write keeps the error state of
// the failing operation as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/global.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_format.h"
#include "index/isi/isi_sector.h"

using namespace zad;

extern "C" {
// Directory put in front of every log name. FhVerifyLogInit leaves it either empty, which means
// the working directory, or ending in '/', so OpenLog can join it to a file name without adding a
// separator.
char gFhLogPath[260];
char gFhLogName[260];
// Above 0 while a log is open, 0 when closed. Every test in this module is for > 0, which is why
// OpenLog must not leave descriptor 0 here.
int32_t gFhLogHand = 0;
uint8_t gFhLogInitialized = 0;
char gFhLogBuf[1024];
// Byte offset within the sector of the field that failed the last tree check. FhVerifyTreeSector
// returns only a code, so the offset travels through this variable.
uint32_t gFhLogOffset = 0;
char gFhLogExtendedError[33];
uint32_t gFhLogLastError = 0;
uint32_t gFhLogpErrnoValue = 0;
int32_t gFhLogErrno = 0;

int32_t FhVerifyLogInit(void);
int32_t FhVerifyLogOpen(const char* name);
int32_t FhVerifyLogOpenEx(const char* name);
void FhVerifyLogClose(void);
int32_t FhVerifyLogData(IsiDescriptor* d, const char* text, uint32_t flags);
int32_t FhVerifyOpenAndLogData(IsiDescriptor* d, const char* text, uint32_t flags);
int32_t FhVerifyMfdOpenAndLogData(IsiDescriptor* d, const char* text, uint32_t flags,
                                  uint32_t posLow, uint32_t posHigh, uint32_t bytes);
int32_t FhVerifyLogSector(IsiDescriptor* d, const char* title, const uint8_t* data,
                          uint32_t length);
int32_t FhVerifyLogCopyIsi(const char* name);
int32_t FhVerifyVozure3LogData(IsiDescriptor* d, const char* text, uint32_t flags);
int32_t FhVerifyTreeSector(IsiDescriptor* d, const uint8_t* sector, uint32_t posLow,
                           uint32_t posHigh);
int32_t FhVerifyHeaderSector(void);
int32_t FhVerifyDDRSector(void);
}

namespace {

// Entry flags.
constexpr uint32_t kFlagHeader = 1, kFlagCopyLine = 2, kFlagNoDescriptor = 4;
// Sizes of a read at position 0 that met a redirect file.
constexpr uint32_t kRedirectSize = 772, kRedirectShortSize = 364;

// Asked when a log is opened through FhVerifyLogOpen, for the Vozure3 entry and for tree checks.
// FhVerifyLogData and FhVerifyLogSector look only at the handle, so a log that is already open
// goes on taking entries after the option is switched off.
bool VerifyOn() { return pGlobalFhData && (pGlobalFhData->options & kOptIsiVerify); }

// The error state of the failing operation, kept across every log write.
struct ErrorState {
  char ext[33] = {};
  int32_t lastOs = 0;
  int32_t cell = 0;
  int32_t err = 0;
  // Has to run before the first call that can change errno. Without global data or an error cell
  // the fields concerned keep their zeros, and Restore skips the same parts.
  void Save() {
    err = errno;
    if (GlobalFhData* g = pGlobalFhData) {
      memcpy(ext, g->extErrorText, sizeof ext);
      lastOs = g->lastOsError;
      if (g->errCell) cell = *g->errCell;
    }
  }
  void Restore() const {
    if (GlobalFhData* g = pGlobalFhData) {
      memcpy(g->extErrorText, ext, sizeof ext);
      g->lastOsError = lastOs;
      if (g->errCell) *g->errCell = cell;
    }
    errno = err;
  }
  // Also into the exported copies of the saved state.
  void Publish() const {
    // Only FhVerifyLogClose and FhVerifyLogSector publish, so the exported copies show the error
    // state at the last close or sector dump, not at the last entry.
    memcpy(gFhLogExtendedError, ext, sizeof gFhLogExtendedError);
    gFhLogLastError = static_cast<uint32_t>(lastOs);
    gFhLogpErrnoValue = static_cast<uint32_t>(cell);
    gFhLogErrno = err;
  }
};

// Declared ahead of the work in a function, it restores the state on every return path. Uses may
// nest: the inner one puts back what it found, and the outer one still ends with the state of the
// failing operation.
struct KeepErrors {
  ErrorState s;
  KeepErrors() { s.Save(); }
  ~KeepErrors() { s.Restore(); }
};

// Writes on after a partial write or an interrupted call. Any other failure drops the rest without
// a report, because a log that cannot be written must not add an error to the operation being
// logged. With no log open it does nothing.
void Put(const char* bytes, size_t n) {
  while (n > 0 && gFhLogHand > 0) {
    ssize_t w = write(gFhLogHand, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
}

// Formats into the log buffer (cut to its size) and writes the text.
__attribute__((format(printf, 1, 2))) void Line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(gFhLogBuf, sizeof gFhLogBuf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, not what fitted. A text of 1500
  // characters therefore counts as 1023, the buffer less its terminating zero.
  size_t len = static_cast<size_t>(n) < sizeof gFhLogBuf ? static_cast<size_t>(n)
                                                         : sizeof gFhLogBuf - 1;
  Put(gFhLogBuf, len);
}

// Setting the handle to 0 makes a second call harmless and keeps a later write from reaching a
// descriptor number that has since been reused.
void CloseLog() {
  if (gFhLogHand > 0) close(gFhLogHand);
  gFhLogHand = 0;
}

// Opens dir + file: never through a symbolic link, readable by the owner
// alone, appended to.
bool OpenLog(const char* file) {
  int n = snprintf(gFhLogName, sizeof gFhLogName, "%s%s", gFhLogPath, file);
  // A cut name would open some other file, so it is refused. The emptied name also makes
  // FhVerifyLogCopyIsi return -1.
  if (n < 0 || static_cast<size_t>(n) >= sizeof gFhLogName) {
    gFhLogName[0] = 0;
    return false;
  }
  int fd = open(gFhLogName, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == 0) {
    // Handle 0 means "closed": the log takes another number.
    int other = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    // When the duplicate fails this is -1, and the test below reports the open as failed.
    fd = other;
  }
  if (fd < 0) return false;
  // The old handle is overwritten, not closed: callers close the log before they come here.
  gFhLogHand = fd;
  return true;
}

const char* Bit(uint8_t mode, uint8_t bit) { return (mode & bit) ? "1" : "0"; }

// The index file's size, as the engine knows it: the cache's end when it
// has learned it, else the file's end.
int64_t IndexSize(IsiDescriptor* d) {
  // An index held alone may have sectors in its cache that the file does not contain yet. Measured
  // against the bare file, links to those sectors would look as if they pointed past the end.
  if (d->cache && d->cache->fileEnd >= 0) return d->cache->fileEnd;
  return d->handle > 0 ? IsiFileEnd(d) : -1;
}

void DescriptorFields(IsiDescriptor* d) {
  Line("                                Exclusive Share Read ShareNF\r\n");
  Line("Open Mode                    =  %s         %s     %s    %s\r\n",
       Bit(d->mode, kModeExclusive), Bit(d->mode, kModeShare), Bit(d->mode, kModeRead),
       Bit(d->mode, kModeShareNF));
  Line("qSpinCntr                    = '0x%08x'\r\n", d->qSpinCntr);
  Line("qLFA                         = '0x%08x'\r\n", static_cast<uint32_t>(d->qLFA));
  Line("NextSeqDRN                   = '0x%08x\r\n", d->nextSeqDRN);
  Line("cbKey                        = '%d'\r\n", d->cbKey);
  Line("cbTotalKey                   = '%d'\r\n", d->cbTotalKey);
  Line("cKeysPerSector               = '%d'\r\n", d->cKeysPerSector);
  Line("cbTxtOpSize                  = '%d'\r\n", d->cbTxtOpSize);
  Line("pStack                       = '%d'\r\n", d->pStack);
  for (uint32_t i = 0; i < kIsiStackDepth; ++i)
    Line("qStack[%02u]                   = '0x%08x'\r\n", i, d->qStack[i]);
  Line("Prev.qDataRecordNo           = '0x%08x'\r\n", d->Prev.qDataRecordNo);
  Line("Prev.qLessThanSector         = '0x%08x'\r\n", d->Prev.qLessThanSector);
  Line("Prev.duplicatID              = '0x%04x'\r\n", d->Prev.duplicatID);
  Line("Prev.cRecordLength           = '0x%04x'\r\n", d->Prev.cRecordLength);
  // The key as its bytes, whatever they are.
  static constexpr char kKeyTitle[] = "Prev.key                     = '";
  Put(kKeyTitle, sizeof kKeyTitle - 1);
  // The key may contain zero bytes, at which a %s would stop, so it is written by length. The
  // length is held to kIsiMaxKey in case cbKey itself is damaged, since this dump runs on failing
  // indexes.
  Put(reinterpret_cast<const char*>(d->Prev.key), d->cbKey < kIsiMaxKey ? d->cbKey : kIsiMaxKey);
  Put("'\r\n", 3);
  Line("NoDupKey                     = '%1x'\r\n", (d->flags1 & kId1NoDupKey) ? 1 : 0);
  if (d->header) {
    IsiHeader h{d->header};
    Line("HeaderBuffer->TxtRecLen      = '%d'\r\n", h.TxtRecLen());
    Line("HeaderBuffer->KeyLength      = '%d'\r\n", h.KeyLength());
    Line("HeaderBuffer->I_Version      = '0x%04x'\r\n", h.Version());
    Line("HeaderBuffer->Flag1          = '0x%02x'\r\n", h.Flag1());
    Line("HeaderBuffer->Flag2          = '0x%02x'\r\n", h.Flag2());
    Line("HeaderBuffer->NextSeqDRN     = '0x%08x'\r\n", h.NextSeqDRN());
    Line("HeaderBuffer->DDRSector      = '0x%08x'\r\n", h.DDRSector());
    Line("HeaderBuffer->RootSector     = '0x%08x'\r\n", h.RootSector());
    Line("HeaderBuffer->FreeSector     = '0x%08x'\r\n", h.FreeSector());
    Line("HeaderBuffer->FirstMapSector = '0x%08x'\r\n", h.FirstMapSector());
    Line("HeaderBuffer->SpinCntr       = '0x%08x'\r\n", h.SpinCntr());
  }
  int64_t size = IndexSize(d);
  Line("ISI FILE SIZE                = '0x%08x'\r\n",
       static_cast<uint32_t>(size < 0 ? 0 : size));
}

// Fits the exported check, which has no offset parameter, to the hook's signature. The offset has
// a meaning only when the result is not 0: a check skipped because the option is off leaves the
// value of an earlier one.
int32_t HookVerifyTree(IsiDescriptor* d, const uint8_t* sector, uint32_t posLow,
                       uint32_t posHigh, uint32_t* badOffset) {
  int32_t r = FhVerifyTreeSector(d, sector, posLow, posHigh);
  *badOffset = gFhLogOffset;
  return r;
}

int32_t HookLogSector(IsiDescriptor* d, const char* title, const uint8_t* data,
                      uint32_t length) {
  return FhVerifyLogSector(d, title, data, length);
}

}  // namespace

extern "C" {

// Installing the hooks does not depend on the verify option, which is tested later at each use.
// The directory is read only here, so a change to the variable takes effect at the next call.
int32_t FhVerifyLogInit(void) {
  gIsiVerifyHooks.openAndLog = FhVerifyOpenAndLogData;
  gIsiVerifyHooks.mfdOpenAndLog = FhVerifyMfdOpenAndLogData;
  gIsiVerifyHooks.log = FhVerifyLogData;
  gIsiVerifyHooks.logSector = HookLogSector;
  gIsiVerifyHooks.verifyTree = HookVerifyTree;
  gFhLogPath[0] = 0;
  GlobalFhData* g = pGlobalFhData;
  const char* v = g && g->envLookup ? g->envLookup("QOR_ISILOGPATH") : nullptr;
  if (v && *v) {
    size_t n = strlen(v);
    bool slash = v[n - 1] == '/';
    // A directory that does not fit the path with its '/' is not used: the
    // log goes to the working directory.
    if (n + (slash ? 0 : 1) < sizeof gFhLogPath) {
      memcpy(gFhLogPath, v, n);
      if (!slash) gFhLogPath[n++] = '/';
      gFhLogPath[n] = 0;
    }
  }
  gFhLogInitialized = 1;
  return 0;
}

int32_t FhVerifyLogOpen(const char* name) { return VerifyOn() ? FhVerifyLogOpenEx(name) : -1; }

// Opens whether or not the verify option is on. A log already open is closed first, and a failed
// open shows only in the -1, since errno is put back.
int32_t FhVerifyLogOpenEx(const char* name) {
  KeepErrors keep;
  CloseLog();
  char own[16];
  if (name == nullptr) {
    // The process number in hex, at least four digits: process 171 writes to 00ab.log, process
    // 70000 to 11170.log.
    snprintf(own, sizeof own, "%4.4x.log", static_cast<unsigned>(getpid()));
    name = own;
  }
  return OpenLog(name) ? 0 : -1;
}

void FhVerifyLogClose(void) {
  ErrorState s;
  s.Save();
  s.Publish();
  CloseLog();
  s.Restore();
}

// Without kFlagHeader only the text is written; the other two flags count only together with it
// and with a descriptor. The log must be open already, which is how callers further up add lines
// to an entry without starting a log themselves.
int32_t FhVerifyLogData(IsiDescriptor* d, const char* text, uint32_t flags) {
  if (gFhLogHand <= 0) return -1;
  KeepErrors keep;
  if (flags & kFlagHeader) {
    time_t now = time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    Line("=============================================================\r\n");
    Line("Date: %d-%d-%02d  Time: %.2d:%.2d:%.2d\r\n", t.tm_mon + 1, t.tm_mday,
         t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
    Line("Process ID                   = '0x%08x'\r\n", static_cast<unsigned>(getpid()));
    if (d) {
      Line("FileName                     = '%s'\r\n", d->name ? d->name : "");
      if (flags & kFlagCopyLine) FhVerifyLogCopyIsi(d->name);
      // The handle as a pointer-sized value.
      Line("IsiHandle                    = '0x%0*" PRIxPTR "'\r\n",
           static_cast<int>(2 * sizeof(uintptr_t)),
           static_cast<uintptr_t>(static_cast<intptr_t>(d->handle)));
      if (!(flags & kFlagNoDescriptor)) DescriptorFields(d);
    }
  }
  // Written as plain bytes, not as a format, so a percent sign in the text does no harm.
  if (text) Put(text, strnlen(text, sizeof gFhLogBuf));
  return 0;
}

// Opens the process's own log at the first failure; later entries find it open and follow in the
// same file. Returns -1 when the option is off or the open fails.
int32_t FhVerifyOpenAndLogData(IsiDescriptor* d, const char* text, uint32_t flags) {
  if (gFhLogHand <= 0 && FhVerifyLogOpen(nullptr) != 0) return -1;
  return FhVerifyLogData(d, text, flags);
}

// The exception needs all three: position 0, one of the two redirect sizes and local mode off.
// With local mode on, a read of 772 bytes at 0 is logged like any other.
int32_t FhVerifyMfdOpenAndLogData(IsiDescriptor* d, const char* text, uint32_t flags,
                                  uint32_t posLow, uint32_t posHigh, uint32_t bytes) {
  // A read at 0 that returned a whole redirect file is the redirect at work,
  // no failure.
  if (posLow == 0 && posHigh == 0 && (bytes == kRedirectSize || bytes == kRedirectShortSize) &&
      !(pGlobalFhData && pGlobalFhData->localMode))
    return 0;
  return FhVerifyOpenAndLogData(d, text, flags);
}

int32_t FhVerifyLogSector(IsiDescriptor*, const char* title, const uint8_t* data,
                          uint32_t length) {
  if (gFhLogHand <= 0) return -1;
  ErrorState s;
  s.Save();
  s.Publish();
  if (title) Put(title, strnlen(title, sizeof gFhLogBuf));
  // 16 bytes a line: hex with a wider gap before the 9th, then the bytes as
  // characters. A line is at most 16 * 3 + 2 + 2 + 16 + 2 characters.
  for (uint32_t at = 0; data && at < length; at += 16) {
    char line[96];
    size_t n = 0;
    uint32_t count = length - at < 16 ? length - at : 16;
    for (uint32_t i = 0; i < count; ++i) {
      if (i == 8) {
        line[n++] = ' ';
        line[n++] = ' ';
      }
      n += static_cast<size_t>(snprintf(line + n, sizeof line - n, "%02x ", data[at + i]));
    }
    line[n++] = ' ';
    line[n++] = ' ';
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t c = data[at + i];
      // A space also becomes '.', while bytes above 0x7e go out unchanged.
      line[n++] = c > 0x20 ? static_cast<char>(c) : '.';
    }
    line[n++] = '\r';
    line[n++] = '\n';
    Put(line, n);
  }
  s.Restore();
  return 0;
}

int32_t FhVerifyLogCopyIsi(const char*) {
  if (gFhLogName[0] == 0) return -1;
  KeepErrors keep;
  Line("Copy of ISI FILE             = 'Not Copied!'\r\n");
  return 0;
}

int32_t FhVerifyVozure3LogData(IsiDescriptor* d, const char* text, uint32_t flags) {
  if (!VerifyOn()) return -1;
  // Closes the process's log, because only one handle exists. The next FhVerifyOpenAndLogData
  // opens that log again and appends to it.
  FhVerifyLogClose();
  KeepErrors keep;
  if (!OpenLog("Vozure3.log")) return -1;
  FhVerifyLogData(d, text, flags);
  CloseLog();
  return 0;
}

// Stops at the first damage found: the code is returned and the offset of the field left in
// gFhLogOffset. Codes from 10 concern the sector as a whole, codes from 20 a single entry. A
// result of 0 also covers the case where nothing was checked.
int32_t FhVerifyTreeSector(IsiDescriptor* d, const uint8_t* s, uint32_t posLow,
                           uint32_t posHigh) {
  if (!VerifyOn() || d == nullptr || s == nullptr) return 0;
  gFhLogOffset = 0;
  const int64_t sizeKnown = IndexSize(d);
  // With an unknown size taken as 0, no link can lie inside the file, so a sector that passes the
  // count checks fails with 15.
  const uint64_t size = sizeKnown < 0 ? 0 : static_cast<uint64_t>(sizeKnown);
  const uint64_t position = (static_cast<uint64_t>(posHigh) << 32) | posLow;
  const bool byteMode = !IsiSectorMode(d);
  // Without a header copy the record type is unknown, and the two checks for fixed records, 21 and
  // 26, are left out.
  const bool fixed = d->header && !(IsiHeader{d->header}.Flag1() & kIsiF1Variable);
  const bool noDup = (d->flags1 & kId1NoDupKey) != 0;
  auto fail = [](int32_t code, uint32_t offset) {
    gFhLogOffset = offset;
    return code;
  };
  const uint32_t count = s[sec::kCount];
  // Comes before the loop because count decides how far the entries are read; a damaged count
  // would lead past the end of the sector.
  if (count > d->cKeysPerSector) return fail(10, sec::kCount);
  // Only the root may be without keys, as in an empty index.
  if (count == 0 && position != IsiLfaToPos(d, d->rootTag)) return fail(11, sec::kCount);
  const uint32_t lgMax = Ld32(s + sec::kLGmax);
  if (IsiLfaToPos(d, lgMax) >= size) return fail(15, sec::kLGmax);
  if (byteMode && lgMax % kIsiSector != 0) return fail(16, sec::kLGmax);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = i * d->cbTotalKey;
    const uint8_t* e = s + at;
    const uint32_t drn = Ld32(e + sec::kEntDrn);
    const uint32_t less = Ld32(e + sec::kEntLess);
    const uint16_t dupId = Ld16(e + sec::kEntDupId);
    const uint16_t recLen = Ld16(e + sec::kEntRecLen);
    if (drn > d->nextSeqDRN) return fail(20, at);
    // The test of cbTxtOpSize also prevents a division by zero. With a size of 100, record
    // position 300 passes and 250 fails.
    if (fixed && byteMode && d->cbTxtOpSize && drn % d->cbTxtOpSize != 0) return fail(21, at);
    if (IsiLfaToPos(d, less) >= size) return fail(22, at + sec::kEntLess);
    if (byteMode && less % kIsiSector != 0) return fail(23, at + sec::kEntLess);
    if (noDup && dupId != 0) return fail(24, at + sec::kEntDupId);
    // With a cbTxtOpSize of 100, a length of 120 fails here for either record type. A length of 80
    // passes for variable records and fails the next check for fixed ones.
    if (recLen > d->cbTxtOpSize) return fail(25, at + sec::kEntRecLen);
    if (fixed && recLen != d->cbTxtOpSize) return fail(26, at + sec::kEntRecLen);
  }
  return 0;
}

int32_t FhVerifyHeaderSector(void) { return 0; }
int32_t FhVerifyDDRSector(void) { return 0; }

}  // extern "C"
