// ISI statement paths: the close that deletes both files, the repeat of a
// next or prior read that waited for a record lock, and the refusal of a
// prepare or write that has no key to build.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/lock.h"
#include "testing/steps.h"
#include "core/text.h"
#include "index/isi/isi_file.h"
#include "index/isi/isi_format.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::va;

namespace {

constexpr int kRec = 20;  // record length; the key is columns 1-5

bool Exists(const char* p) {
  struct stat st;
  return stat(p, &st) == 0;
}

off_t SizeOf(const char* p) {
  struct stat st;
  return stat(p, &st) == 0 ? st.st_size : -1;
}

class IsiPaths : public zadtest::VaTest {
 protected:
  VA_HANDLE Prep(uint32_t opts) {
    return VA_IsiPrep("d.dat", 5, "d.isi", 5, kRec, "1-5", 0, opts | VA_FIXED);
  }
  static FCB* Fcb(VA_HANDLE h) { return &reinterpret_cast<VaHandle*>(h)->fcb; }
  static IsiDescriptor* Desc(VA_HANDLE h) { return static_cast<IsiDescriptor*>(Fcb(h)->context); }
  static std::string Rec(const std::string& key) {
    std::string r = key + " rec";
    r.resize(kRec, ' ');
    return r;
  }
  static int Write(VA_HANDLE h, const std::string& r) {
    return VA_IsiWrite(h, r.data(), static_cast<int32_t>(r.size()), nullptr, 0);
  }
  // The close statement with a mode, ending the handle as VA_IsiClose does.
  static uint16_t CloseMode(VA_HANDLE h, uint32_t mode) {
    ClearLastRec();
    uint16_t code = FhCloseI(Fcb(h), mode);
    FinishClose(VaKind::Isi, reinterpret_cast<VaHandle*>(h), code);
    return code;
  }
};

// ---------------------------------------------------------------------------
// Close mode 2 deletes the data and the index file of an Exclusive file; on
// a shared file it is a plain close that keeps both.

TEST_F(IsiPaths, CloseModeTwoDeletesBothFilesOfAnExclusiveFile) {
  struct {
    uint32_t opts;
    bool gone;
  } cases[] = {{VA_OPEN_EXCL, true}, {VA_OPEN_SHARE, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.gone ? "exclusive" : "share");
    unlink("d.dat");
    unlink("d.isi");
    VA_HANDLE h = Prep(c.opts);
    ASSERT_GT(h, 0);
    ASSERT_EQ(Write(h, Rec("aaaaa")), kRec + 1);
    EXPECT_EQ(CloseMode(h, kCloseDelete), 0);
    EXPECT_EQ(Exists("d.dat"), !c.gone);
    EXPECT_EQ(Exists("d.isi"), !c.gone);
  }
}

// A data file that cannot be deleted (its name now belongs to a directory
// with an entry) fails the close; it is not reported as done.
TEST_F(IsiPaths, CloseModeTwoReportsADataFileItCannotDelete) {
  VA_HANDLE h = Prep(VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  ASSERT_EQ(Write(h, Rec("aaaaa")), kRec + 1);
  ASSERT_EQ(rename("d.dat", "moved.dat"), 0);
  ASSERT_EQ(mkdir("d.dat", 0755), 0);
  std::ofstream("d.dat/entry") << "x";
  EXPECT_NE(CloseMode(h, kCloseDelete), 0);
  EXPECT_TRUE(Exists("d.dat/entry"));
  EXPECT_FALSE(Exists("d.isi"));  // the index goes all the same
}

// ---------------------------------------------------------------------------
// A next or prior read in record-locking mode that waits for the record's
// lock returns the repeat result once the lock is free, with the position
// it started from, so that the repeated statement delivers the same record.


// True while process pid sleeps between two attempts at a lock (the wait
// for a record lock polls with a timed sleep).
bool InTimedSleep(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return false;
  long nr = -1;
  bool ok = fscanf(fp, "%ld", &nr) == 1;
  fclose(fp);
  return ok && (nr == 230 || nr == 35);  // clock_nanosleep, nanosleep
}

struct RepeatCase {
  const char* name;
  bool next;    // next key (else prior key)
  bool single;  // single-lock mode
  const char* start;
};

TEST_F(IsiPaths, ReadThatWaitedForARecordLockRepeatsFromTheSamePosition) {
  const RepeatCase cases[] = {
      {"next", true, false, "aaaaa"},
      {"next single", true, true, "aaaaa"},
      {"prior", false, false, "ccccc"},
      {"prior single", false, true, "ccccc"},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("d.dat");
    unlink("d.isi");
    VA_HANDLE h = Prep(VA_OPEN_SHARE);
    ASSERT_GT(h, 0);
    for (const char* k : {"aaaaa", "bbbbb", "ccccc"}) ASSERT_EQ(Write(h, Rec(k)), kRec + 1);
    FCB* f = Fcb(h);
    f->flagsG |= kFgRecLockMode;
    if (c.single) f->flagsH |= kFhSingle;
    f->flagsH |= kFhWait;
    f->recordLockWait = 0xFFFFFFFFu;  // without end
    char buf[64];
    ASSERT_EQ(VA_IsiRead(h, buf, sizeof buf, c.start, 5), kRec + 1);
    zadtest::Steps s;
    pid_t pid = fork();
    if (pid == 0) {
      int bad = 0;
      VA_HANDLE o = VA_IsiOpen("d.isi", 5, VA_OPEN_SHARE);
      if (o <= 0) _exit(10);
      Fcb(o)->flagsG |= kFgRecLockMode;
      char b[64];
      pGlobalU->locked = 0;
      if (VA_IsiRead(o, b, sizeof b, "bbbbb", 5) != kRec + 1 || pGlobalU->locked) bad |= 1;
      s.TellParent();  // bbbbb is locked here
      s.WaitParent();  // the parent starts its read
      const pid_t parent = getppid();
      while (!InTimedSleep(parent)) sched_yield();
      UnLockFileRecords(Fcb(o));
      VA_IsiClose(o);
      _exit(bad);
    }
    s.WaitChild();
    s.TellChild();
    ReadList l;
    memset(buf, 0, sizeof buf);
    BuildReadList(l, buf, sizeof buf);
    uint16_t r = c.next ? FhReadKS(f, l.words, 0) : FhReadKP(f, l.words, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(r, static_cast<uint16_t>(-2));
    // The locks held are those of now: in single-lock mode the wait gave up
    // the lock of the record read before, otherwise that one is still held.
    int held = 0;
    for (LockNode* n = f->heldLocks; n && held < 8; n = n->next) ++held;
    EXPECT_EQ(held, c.single ? 0 : 1);
    if (held != (c.single ? 0 : 1)) f->heldLocks = nullptr;  // the close must not walk it
    // The statement again: the record it waited for, not the one after it.
    memset(buf, 0, sizeof buf);
    BuildReadList(l, buf, sizeof buf);
    pGlobalU->over = pGlobalU->locked = 0;
    r = c.next ? FhReadKS(f, l.words, 0) : FhReadKP(f, l.words, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(pGlobalU->over, 0);
    EXPECT_EQ(pGlobalU->locked, 0);
    EXPECT_EQ(std::string(buf, kRec), Rec("bbbbb"));
    // And on from there.
    int n = c.next ? VA_IsiReadKS(h, buf, sizeof buf) : VA_IsiReadKP(h, buf, sizeof buf);
    ASSERT_EQ(n, kRec + 1);
    EXPECT_EQ(std::string(buf, kRec), Rec(c.next ? "ccccc" : "aaaaa"));
    ASSERT_EQ(VA_IsiClose(h), 1);
  }
}

// ---------------------------------------------------------------------------
// No key: a prepare with a key length of 0 is refused before any file is
// made; a write without a key on an index without key segments is refused
// and writes no record.

TEST_F(IsiPaths, PrepareWithoutKeyIsRefusedAndMakesNoFile) {
  const uint32_t opts = VA_OPEN_EXCL | VA_FIXED;
  VaHandle* b = nullptr;
  ASSERT_EQ(BeginOpen(VaKind::Isi, sizeof(IsiDescriptor), opts, true, "d.dat", 5, "d.isi", 5, &b),
            0);
  FCB* f = &b->fcb;
  FcbSetKind(f, kKindIsi);
  f->flagsC |= kFcNoStatement;
  ASSERT_EQ(GetEorMode(f, opts), 0);
  f->recordLen = kRec;
  EXPECT_EQ(FhPrepI(f, gVaBuffer, SecondName(), LowerOptions(opts), 0), kErrIsiNoKey);
  EXPECT_FALSE(Exists("d.dat"));
  EXPECT_FALSE(Exists("d.isi"));
  ::IsiFree(static_cast<IsiDescriptor*>(f->context));
  TxtFree(f);
  FreeHandle(b);
}

TEST_F(IsiPaths, WriteWithoutKeyOnAnIndexWithoutSegmentsIsRefused) {
  VA_HANDLE h = Prep(VA_OPEN_EXCL);
  ASSERT_GT(h, 0);
  IsiDescriptor* d = Desc(h);
  memset(d->control + hdr::kKeySegments, 0, hdr::kDataName - hdr::kKeySegments);
  const std::string r = Rec("aaaaa");
  IoWord list[3];
  ASSERT_TRUE(BuildWriteList(list, r.data(), static_cast<int32_t>(r.size()), kIoEnd));
  EXPECT_EQ(FhWriteI(Fcb(h), nullptr, 0, list), kErrIsiNoKey);
  ASSERT_EQ(FhFlushD(Fcb(h)), 0);
  EXPECT_EQ(SizeOf("d.dat"), 0);
  char buf[64];
  EXPECT_EQ(VA_IsiRead(h, buf, sizeof buf, "", 0), 0);  // no key either
  EXPECT_EQ(VA_IsiReadKS(h, buf, sizeof buf), 0);
  // With the key given the same record goes in.
  ASSERT_TRUE(BuildWriteList(list, r.data(), static_cast<int32_t>(r.size()), kIoEnd));
  EXPECT_EQ(FhWriteI(Fcb(h), reinterpret_cast<const uint8_t*>("aaaaa"), 5, list), 0);
  EXPECT_EQ(VA_IsiRead(h, buf, sizeof buf, "aaaaa", 5), kRec + 1);
  ASSERT_EQ(VA_IsiClose(h), 1);
}

}  // namespace
