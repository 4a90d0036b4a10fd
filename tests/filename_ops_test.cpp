// ERASE, RENAME, COPYFILE, FINDFILE and PATH on a temporary tree: names
// through macros, the internal current directory and the search path, links,
// missing files, permissions, and files that this or another process holds.
#include "core/filename_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/text.h"
#include "testing/fixture.h"
#include "testing/steps.h"
#include "testing/test_host.h"
#include "tests/names_env.h"

using namespace zad;

namespace {

// Opening for output truncates a file already there, and the temporary stream closes before the
// function returns, so a following library call finds the full data on file. A path that cannot be
// opened is not reported here; the test notices it in its later checks.
void Spit(const std::string& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A missing file reads as "", just like an empty one, so tests that must tell the two apart ask
// Exists too. It opens and closes a descriptor of its own, which drops this process's fcntl locks
// on the file: keep it away from files whose locks are under test.
std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone,
// and a removed link counts as gone although its target stays.
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Whether another process holds a lock over the byte at offset (F_GETLK
// through a descriptor of the asking process).
bool LockedElsewhere(const std::string& path, uint64_t offset) {
  // F_GETLK does not report locks of the asking process, so a test calls this from a child to see
  // the locks of its parent. A file that cannot be opened counts as not locked.
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl{};
  // A write lock conflicts with read and write locks alike, so asking for one finds either kind.
  // When nothing stands in its way fcntl sets l_type to F_UNLCK, which is what the test below
  // looks for.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  bool locked = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// Gives each test a tree with the directories a, b and cwd, a table of macro values, and owned
// storage for the search path and the FCBs that the library works on through pointers.
class FileNames : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    zadtest::UseEnvTable(g());
    for (const char* d : {"a", "b", "cwd"}) mkdir((dir / d).c_str(), 0777);
  }
  // FCBs still open and the internal current directory are given back before the base class tears
  // down. A descriptor of 0 counts as not open, so an FCB must be value-initialized before its
  // first open.
  void TearDown() override {
    for (FCB& f : fcbs)
      if (f.descriptor != 0) FhCloseD(&f, 0);
    if (g()->internalCwd) FhSetQorCurDir(nullptr, 0);
    LibTest::TearDown();
  }
  // Opens a text file of this process (flags as FhOpenD takes them).
  FCB* OpenText(const std::string& path, uint32_t flags) {
    // The new element may move the vector's storage, so a pointer returned earlier must not be
    // used after the next call. A failed open is recorded as a test failure, but the FCB is
    // returned all the same.
    fcbs.emplace_back();
    FCB* f = &fcbs.back();
    EXPECT_EQ(FhOpenD(f, path.c_str(), flags | 4, 0), 0) << path;
    return f;
  }
  // The library edits the path in place, so the buffer is NUL-filled to its capacity plus one
  // byte. SetPath("/a", 5) gives 6 bytes and a searchPathCap of 5, just enough for "/a:/b"; a cap
  // of 0 leaves no room to grow. The pointer handed over is good until the next SetPath.
  void SetPath(const std::string& p, uint32_t cap = 0) {
    path.assign(p);
    path.resize(std::max<size_t>(cap, p.size()) + 1, '\0');
    u()->searchPath = path.data();
    u()->searchPathCap = static_cast<uint32_t>(std::max<size_t>(cap, p.size()));
  }
  std::string SearchPath() const { return blocks.u->searchPath ? blocks.u->searchPath : ""; }
  // The text is taken by its length, not up to a NUL; a type of 0 means that no name was recorded
  // and gives "".
  std::string LastErrName() const {
    const HostString240& s = blocks.u->lastErrName;
    return s.type ? std::string(s.text, s.length) : std::string();
  }
  std::vector<FCB> fcbs = std::vector<FCB>();
  std::string path;
};

// ---- ERASE --------------------------------------------------------------

TEST_F(FileNames, EraseReportsWhatTheFlagsAsk) {
  struct Case {
    const char* what;
    bool present;
    uint8_t flags;
    uint16_t result;
    uint8_t over;
  };
  // Flag 1 turns a missing file into kErrEraseNotFound. Without it the call returns 0 and over
  // becomes 1, and flag 2 alone does not change that: flag 2 is about files that are there but
  // cannot be deleted, as later tests show.
  const Case cases[] = {
      {"existing file", true, 0, 0, 0},
      {"existing file, both flags", true, 3, 0, 0},
      {"missing file, flags 0", false, 0, 0, 1},
      {"missing file, flag 1", false, 1, kErrEraseNotFound, 0},
      {"missing file, flag 2 only", false, 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = dir / "e.txt";
    unlink(p.c_str());
    if (c.present) Spit(p, "x\n");
    // 9 is neither of the expected values, so a 0 or 1 found afterwards was set by FhErase itself.
    u()->over = 9;
    EXPECT_EQ(FhErase(p.c_str(), c.flags), c.result);
    if (c.result == 0) {
      EXPECT_EQ(u()->over, c.over);
    }
    EXPECT_FALSE(Exists(p));
  }
}

TEST_F(FileNames, EraseResolvesMacrosSearchPathAndCurrentDirectory) {
  zadtest::EnvTable()["QORENV_DATA"] = dir / "a";
  Spit(dir / "a/m.txt", "m");
  Spit(dir / "b/s.txt", "s");
  Spit(dir / "cwd/c.txt", "c");
  // s.txt lies in the second element only, so erasing it proves that the search goes past a. Flag
  // 1 makes a name that is not found an error, so each result of 0 means the file was located.
  SetPath(dir / "a" + ":" + dir / "b");
  EXPECT_EQ(FhErase("$DATA/m.txt", 1), 0);
  EXPECT_FALSE(Exists(dir / "a/m.txt"));
  EXPECT_EQ(FhErase("s.txt", 1), 0);
  EXPECT_FALSE(Exists(dir / "b/s.txt"));
  std::string cwd = dir / "cwd";
  FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
  EXPECT_EQ(FhErase("c.txt", 1), 0);
  EXPECT_FALSE(Exists(dir / "cwd/c.txt"));
}

TEST_F(FileNames, EraseOfASymbolicLinkRemovesTheLinkOnly) {
  Spit(dir / "target", "t");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(FhErase((dir / "link").c_str(), 3), 0);
  EXPECT_FALSE(Exists(dir / "link"));
  EXPECT_EQ(Slurp(dir / "target"), "t");
}

// 600 characters are more than a name may have. The recorded name is cut to the 240 characters
// that lastErrName holds, and kNoFcb shows that the error belongs to no open file.
TEST_F(FileNames, EraseOfABadNameGivesI11WithTheName) {
  std::string longName(600, 'x');
  EXPECT_EQ(FhErase(longName.c_str(), 3), kErrBadName);
  EXPECT_EQ(u()->lastErrFcb, kNoFcb);
  EXPECT_EQ(LastErrName(), longName.substr(0, 240));
}

TEST_F(FileNames, EraseRoutesSqlAndDataManagerNames) {
  testhost::SetSqlMarker("@sql");
  // The host's result must come back unchanged, which shows that the call was passed on and no
  // local erase was tried.
  testhost::SetSqlResult(0x4903);
  EXPECT_EQ(FhErase("table@sql", 1), 0x4903);
  ASSERT_EQ(testhost::SqlCalls().size(), 1u);
  EXPECT_EQ(testhost::SqlCalls()[0], "FhSqlErase");
  // No data-manager client is built in: the name is reported and nothing
  // local is touched.
  Spit(dir / "f", "f");
  std::string dm = dir / "f" + "|dmhost:4000";
  EXPECT_EQ(FhErase(dm.c_str(), 3), kErrDmTransport);
  EXPECT_TRUE(Exists(dir / "f"));
}

// Runs body in a child with the rights of an unprivileged user (when this
// process is privileged): its exit status.
template <class F>
int AsUnprivileged(F body) {
  // The child leaves through _exit, so it runs neither the test framework's cleanup nor the
  // fixture's teardown. A status of 90 means the rights could not be dropped, 100 that the child
  // did not exit normally; other values come from body, which therefore must not use these two.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

TEST_F(FileNames, EraseOfAFileWithoutRightsIsAFailedDeleteNotAMissingFile) {
  // The child may run as another user and needs search permission on the temporary directory to
  // reach ro at all.
  chmod(dir.path().c_str(), 0755);
  std::string ro = dir / "ro";
  mkdir(ro.c_str(), 0755);
  std::string p = ro + "/f";
  Spit(p, "keep");
  chmod(p.c_str(), 0444);
  // Deleting a name needs write permission on its directory, so this mode is what makes the erase
  // fail; the read-only mode of the file alone would not.
  chmod(ro.c_str(), 0555);
  int st = AsUnprivileged([&] {
    // With flag 1 alone a missing file would give an error, so 0 with over at 1 proves the file
    // was seen as present but not deletable. Adding flag 2 turns the same failure into
    // kErrEraseFailed. Each check has its own exit status, since expectations that fail in a child
    // do not reach the parent.
    if (FhErase(p.c_str(), 1) != 0) return 1;  // not I30
    if (pGlobalU->over != 1) return 2;
    if (FhErase(p.c_str(), 3) != kErrEraseFailed) return 3;
    return 0;
  });
  // Without the write permission an unprivileged owner could not remove f from the directory
  // afterwards.
  chmod(ro.c_str(), 0755);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(Slurp(p), "keep");
}

TEST_F(FileNames, EraseOfAFileAnotherProcessHoldsExclusiveIsRefused) {
  std::string p = dir / "x.txt";
  Spit(p, "x\n");
  // The steps object has to exist before the fork so that both processes share it.
  zadtest::Steps s;
  pid_t pid = fork();
  if (pid == 0) {
    FCB f{};
    if (FhOpenD(&f, p.c_str(), kOpenExclusive | 4, 0) != 0) _exit(1);
    s.TellParent();
    s.WaitParent();
    _exit(FhCloseD(&f, 0) == 0 ? 0 : 2);
  }
  // Waits until the child has the file open; an earlier erase could simply succeed.
  s.WaitChild();
  // The file can be copied while the other process holds it; it is not
  // erased.
  EXPECT_EQ(FhCopyFile(p.c_str(), (dir / "x.copy").c_str()), 0);
  EXPECT_EQ(Slurp(dir / "x.copy"), "x\n");
  EXPECT_EQ(FhErase(p.c_str(), 3), kErrEraseFailed);
  u()->over = 0;
  EXPECT_EQ(FhErase(p.c_str(), 0), 0);
  EXPECT_EQ(u()->over, 1);
  EXPECT_TRUE(Exists(p));
  // Lets the child close the file and exit. The waitpid below makes sure this has happened before
  // the final erase, which would otherwise race with the close.
  s.TellChild();
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : 100, 0);
  // Once the other process has closed it, it goes.
  EXPECT_EQ(FhErase(p.c_str(), 3), 0);
  EXPECT_FALSE(Exists(p));
}

// fcntl locks of one process do not conflict with each other, so the refusal here cannot come from
// trying a lock, as it can when another process holds the file. The library has to know its own
// open files.
TEST_F(FileNames, EraseOfAFileThisProcessHoldsKeepsFileAndLocks) {
  struct Case {
    const char* what;
    uint32_t flags;
  };
  const Case cases[] = {{"Share", 0}, {"Exclusive", kOpenExclusive}, {"Read", kOpenRead}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = dir / "held.txt";
    Spit(p, "r0\nr1\n");
    FCB* f = OpenText(p, c.flags);
    // The Read case takes no record lock, and the child below skips its lock checks for it.
    if (!(c.flags & kOpenRead)) {
      ASSERT_EQ(LockRecord_Nowait(f, 0, 1), 0);
    }
    EXPECT_EQ(FhErase(p.c_str(), 3), kErrEraseFailed);
    // Read through the FCB's own descriptor: closing any other descriptor
    // of the file here would drop the locks under test.
    char got[16] = {};
    EXPECT_EQ(pread(f->descriptor, got, sizeof got, 0), 6);
    EXPECT_STREQ(got, "r0\nr1\n");
    std::string other = dir / "copy.txt";
    // The held file is first the source and then the target. Either copy would drop the parent's
    // locks if it closed a separate descriptor of that file, and the child's checks below would
    // then fail. The content copied back is the same, so nothing else changes.
    EXPECT_EQ(FhCopyFile(p.c_str(), other.c_str()), 0);
    EXPECT_EQ(FhCopyFile(other.c_str(), p.c_str()), 0);
    // Another process still finds the record lock and the open marker held.
    zadtest::Steps s;
    // The locks are looked up from a child because F_GETLK hides the caller's own, and a forked
    // child does not inherit them. Status 1 means the lock on record 0 is gone, 2 that the marker
    // at kMarkerOffset is.
    int st = zadtest::RunChild(s, [&](zadtest::Steps&) {
      if (c.flags & kOpenRead) return 0;
      if (!LockedElsewhere(p, 0)) return 1;
      if (!LockedElsewhere(p, kMarkerOffset)) return 2;
      return 0;
    });
    EXPECT_EQ(st, 0);
    FhCloseD(f, 0);
    EXPECT_EQ(FhErase(p.c_str(), 3), 0);
  }
}

// ---- RENAME ---------------------------------------------------------------

TEST_F(FileNames, RenameMovesTheFileAndNeverReplacesOne) {
  Spit(dir / "old", "o");
  EXPECT_EQ(FhRename((dir / "old").c_str(), (dir / "new").c_str()), 0);
  EXPECT_FALSE(Exists(dir / "old"));
  EXPECT_EQ(Slurp(dir / "new"), "o");

  Spit(dir / "other", "t");
  // A plain rename call would replace the target silently. Here an existing target is refused with
  // both files intact, and the name reported is the old one, not the target's.
  EXPECT_EQ(FhRename((dir / "new").c_str(), (dir / "other").c_str()), kErrEraseFailed);
  EXPECT_EQ(LastErrName(), dir / "new");
  EXPECT_EQ(Slurp(dir / "new"), "o");
  EXPECT_EQ(Slurp(dir / "other"), "t");

  EXPECT_EQ(FhRename((dir / "missing").c_str(), (dir / "m2").c_str()), kErrEraseFailed);
  EXPECT_FALSE(Exists(dir / "m2"));
  std::string longName(600, 'y');
  EXPECT_EQ(FhRename((dir / "new").c_str(), longName.c_str()), kErrBadName);
  EXPECT_EQ(u()->lastErrFcb, kNoFcb);
  EXPECT_TRUE(Exists(dir / "new"));
}

TEST_F(FileNames, RenameAndFindFileExpandMacros) {
  zadtest::EnvTable()["QORENV_DATA"] = dir / "a";
  zadtest::EnvTable()["OUT"] = dir / "b";  // found without the QORENV_ prefix too
  Spit(dir / "a/m", "m");
  EXPECT_EQ(FhRename("$DATA/m", "$OUT/n"), 0);
  EXPECT_EQ(Slurp(dir / "b/n"), "m");
  uint8_t rec[kFindRecordMax];
  // With only the directory asked for, the five fields before it are one zero length byte each. So
  // rec[5] is the length of the directory and its text starts at rec[6].
  ASSERT_GT(FhFindFile("$OUT/n", rec, kFindDir), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 6), rec[5]), dir / "b/");
  // An unknown macro stays a name as given, and names no file here.
  EXPECT_EQ(FhFindFile("$NONE/n", rec, kFindDir), -1);
}

// ---- COPYFILE -------------------------------------------------------------

TEST_F(FileNames, CopyFileCopiesAndTruncates) {
  std::string data(10000, 'd');
  Spit(dir / "src", data);
  // The target starts out longer than the source, 20000 against 10000 bytes, so a copy that did
  // not truncate would leave a tail of z.
  Spit(dir / "dst", std::string(20000, 'z'));
  EXPECT_EQ(FhCopyFile((dir / "src").c_str(), (dir / "dst").c_str()), 0);
  EXPECT_EQ(Slurp(dir / "dst"), data);
  // Relative names are taken from the internal current directory, and
  // backslashes are path separators.
  Spit(dir / "cwd/in", "rel");
  std::string cwd = dir / "cwd";
  FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
  // The name is not shortened to "out" as text: the missing directory sub makes the copy fail, as
  // it would for the file system.
  EXPECT_EQ(FhCopyFile("in", "sub\\..\\out"), kErrCopyFile);  // no directory sub
  mkdir((dir / "cwd/sub").c_str(), 0777);
  EXPECT_EQ(FhCopyFile("in", "sub\\out"), 0);
  EXPECT_EQ(Slurp(dir / "cwd/sub/out"), "rel");
}

// Comparing names would catch only the first target; the others reach the same file by another
// spelling, a hard link or a symbolic link. The check has to come before the target is truncated,
// since truncating it would empty the source as well.
TEST_F(FileNames, CopyFileOntoTheSameFileGivesI72AndLeavesItAlone) {
  std::string data = "precious data\n";
  Spit(dir / "a/f", data);
  ASSERT_EQ(link((dir / "a/f").c_str(), (dir / "b/hard").c_str()), 0);
  ASSERT_EQ(symlink((dir / "a/f").c_str(), (dir / "b/soft").c_str()), 0);
  const std::string targets[] = {dir / "a/f", dir / "a/./f", dir / "b/../a/f", dir / "b/hard",
                                 dir / "b/soft"};
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    EXPECT_EQ(FhCopyFile((dir / "a/f").c_str(), t.c_str()), kErrCopyFile);
    EXPECT_EQ(Slurp(dir / "a/f"), data);
  }
  // Also the other way round, from the link onto the file.
  EXPECT_EQ(FhCopyFile((dir / "b/soft").c_str(), (dir / "a/f").c_str()), kErrCopyFile);
  EXPECT_EQ(Slurp(dir / "a/f"), data);
}

TEST_F(FileNames, CopyFileFailuresLeaveTheTargetAlone) {
  Spit(dir / "dst", "old");
  // The source is missing, so the copy must fail before it opens the target for truncation;
  // otherwise "old" would be lost.
  EXPECT_EQ(FhCopyFile((dir / "missing").c_str(), (dir / "dst").c_str()), kErrCopyFile);
  EXPECT_EQ(Slurp(dir / "dst"), "old");
  EXPECT_EQ(FhCopyFile((dir / "dst").c_str(), (dir / "none/dst").c_str()), kErrCopyFile);
  std::string dm = dir / "dst" + "|host";
  EXPECT_EQ(FhCopyFile(dm.c_str(), (dir / "x").c_str()), kErrDmTransport);
  EXPECT_EQ(FhCopyFile((dir / "dst").c_str(), dm.c_str()), kErrDmTransport);
  EXPECT_FALSE(Exists(dir / "x"));
  // Makes an allocation inside the copy fail. The result is kErrEraseFailed, not kErrCopyFile, and
  // the target must not have been created by then.
  testhost::FailMallocAt(1);
  EXPECT_EQ(FhCopyFile((dir / "dst").c_str(), (dir / "y").c_str()), kErrEraseFailed);
  testhost::FailMallocAt(0);
  EXPECT_FALSE(Exists(dir / "y"));
}

// ---- FINDFILE -------------------------------------------------------------

std::vector<uint8_t> Bytes(const uint8_t* p, int32_t n) {
  // A failed search returns a negative count; it becomes an empty vector here, so the comparison
  // fails cleanly and no stale record bytes are read.
  return n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// Writes a field as the record holds it: one length byte, then the text without a NUL. The text
// must not exceed 255 bytes.
void PutText(std::vector<uint8_t>& v, const std::string& s) {
  v.push_back(static_cast<uint8_t>(s.size()));
  v.insert(v.end(), s.begin(), s.end());
}

std::string Digits(time_t t, bool utc) {
  struct tm tm;
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y%m%d%H%M%S", &tm);
  return b;
}

TEST_F(FileNames, FindFileRecordLayout) {
  std::string p = dir / "a/five.txt";
  Spit(p, "12345");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  uint8_t rec[kFindRecordMax];
  int32_t n = FhFindFile(p.c_str(), rec, 0x7F);
  // The size field is a length byte of 8 and the size in 8 bytes, highest byte first, so a 5-byte
  // file ends it with 5. The mode further down follows the same order in 4 bytes, and four zero
  // bytes close the record.
  std::vector<uint8_t> want = {8, 0, 0, 0, 0, 0, 0, 0, 5};
  PutText(want, Digits(st.st_mtime, false));
  PutText(want, "five.txt");
  PutText(want, "five.txt");
  uint32_t m = st.st_mode;
  want.insert(want.end(), {4, uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)});
  PutText(want, dir / "a/");
  PutText(want, dir / "a/");
  want.insert(want.end(), {0, 0, 0, 0});
  EXPECT_EQ(Bytes(rec, n), want);

  // Fields not asked for are empty; the name again only comes with the name.
  n = FhFindFile(p.c_str(), rec, kFindName2 | kFindDir2);
  // Six empty fields stand before the second directory: size, time, name, second name, mode and
  // first directory. The second name is among them although it was asked for, because kFindName
  // was not.
  want = {0, 0, 0, 0, 0, 0};
  PutText(want, dir / "a/");
  want.insert(want.end(), {0, 0, 0, 0});
  EXPECT_EQ(Bytes(rec, n), want);
}

TEST_F(FileNames, FindFileTimeForms) {
  std::string p = dir / "t";
  Spit(p, "t");
  // A fixed time in a zone with daylight saving, in its summer.
  struct timespec ts[2] = {{1751371200, 0}, {1751371200, 0}};  // 2025-07-01 12:00:00 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  const char* oldTz = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  uint8_t rec[kFindRecordMax];
  struct Case {
    uint32_t flags;
    const char* digits;
  };
  // In July this zone is 4 hours behind UTC, so 12:00 becomes 08:00; with the standard offset of 5
  // hours it becomes 07:00. kFindUtc brings the time field by itself and wins over local time when
  // both are given.
  const Case cases[] = {
      {kFindTime, "20250701080000"},                // local, daylight saving
      {kFindUtc, "20250701120000"},                 // UTC
      {kFindTime | kFindUtc, "20250701120000"},
      {kFindTime | kFindStdTime, "20250701070000"}, // standard offset only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    int32_t n = FhFindFile(p.c_str(), rec, c.flags);
    // One empty size, the length byte of the time, 14 digits, five empty fields and the four
    // closing bytes: 25 in all.
    ASSERT_EQ(n, 2 + 14 + 5 + 4);
    EXPECT_EQ(rec[0], 0);
    EXPECT_EQ(rec[1], 14);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 2), 14), c.digits);
  }
  // TZ belongs to the whole process, so later tests would format their times in this zone if it
  // stayed.
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(FileNames, FindFilePatternTakesTheFirstEntryListed) {
  Spit(dir / "b/a.txt", "a");
  Spit(dir / "b/b.txt", "bb");
  Spit(dir / "b/c.dat", "c");
  std::string first;
  DIR* d = opendir((dir / "b").c_str());
  // readdir promises no order, so whether a.txt or b.txt comes first is found by listing the
  // directory the same way, not assumed.
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".txt") {
      first = n;
      break;
    }
  }
  closedir(d);
  uint8_t rec[kFindRecordMax];
  int32_t n = FhFindFile((dir / "b/*.txt").c_str(), rec, kFindName);
  std::vector<uint8_t> want = {0, 0};
  PutText(want, first);
  want.insert(want.end(), {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(rec, n), want);
  EXPECT_EQ(FhFindFile((dir / "b/*.none").c_str(), rec, kFindName), -1);
  EXPECT_EQ(FhFindFile((dir / "nodir/*.txt").c_str(), rec, kFindName), -1);
  // A pattern that only "." and ".." would match finds nothing.
  EXPECT_EQ(FhFindFile((dir / "cwd/*").c_str(), rec, kFindName), -1);
}

TEST_F(FileNames, FindFileSearchesLikeTheOpens) {
  Spit(dir / "b/only-b", "b");
  Spit(dir / "cwd/in-cwd", "c");
  uint8_t rec[kFindRecordMax];
  // The empty element at the front does not stop the search: only-b is still found in the third
  // one. An empty element between a and b, tried further down, does stop it.
  SetPath(":" + dir / "a" + ":" + dir / "b");
  int32_t n = FhFindFile("only-b", rec, kFindDir);
  std::vector<uint8_t> want = {0, 0, 0, 0, 0};
  PutText(want, dir / "b/");
  want.insert(want.end(), {0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(rec, n), want);
  // A path is never searched for; a missing name is kept for the message.
  EXPECT_EQ(FhFindFile("./only-b", rec, kFindDir), -1);
  EXPECT_EQ(std::string(g()->notFoundName), "./only-b");
  // An empty element ends the search.
  SetPath(dir / "a" + "::" + dir / "b");
  EXPECT_EQ(FhFindFile("only-b", rec, kFindDir), -1);
  std::string cwd = dir / "cwd";
  FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
  // The leading ! is not part of the file name: the record gives "in-cwd". With size and time
  // empty, the name's length is at rec[2] and its text starts at rec[3].
  EXPECT_GT(FhFindFile("!in-cwd", rec, kFindName), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 3), rec[2]), "in-cwd");
  std::string longName(600, 'n');
  EXPECT_EQ(FhFindFile(longName.c_str(), rec, kFindName), kFindBadName);
  EXPECT_EQ(u()->lastErrFcb, kNoFcb);
}

TEST_F(FileNames, FindFileLowerCaseOption) {
  Spit(dir / "a/data.txt", "lower");
  Spit(dir / "a/Data.TXT", "mixed!");
  // A relative name, so that only the name itself changes with lower case.
  int here = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(here, 0);
  ASSERT_EQ(chdir((dir / "a").c_str()), 0);
  uint8_t rec[kFindRecordMax];
  // The two files differ in size, 5 and 6 bytes, so the size shows which was really opened and not
  // just how its name was written. This needs a file system that tells upper from lower case.
  u()->lowerCaseNames = 1;
  int32_t lowered = FhFindFile("Data.TXT", rec, kFindSize | kFindName);
  // The values are copied out before the second call overwrites rec. The size ends at rec[8], the
  // empty time is rec[9], and the name's length follows at rec[10].
  std::string loweredName(reinterpret_cast<char*>(rec + 11), rec[10]);
  uint8_t loweredSize = rec[8];
  int32_t asGiven = FhFindFile("Data.TXT", rec, kFindSize | kFindName | kFindNoLower);
  std::string givenName(reinterpret_cast<char*>(rec + 11), rec[10]);
  uint8_t givenSize = rec[8];
  // The checks on the results wait until the process is back in its old directory; an assertion
  // that failed earlier would leave the following tests in the temporary tree.
  ASSERT_EQ(fchdir(here), 0);
  close(here);
  ASSERT_GT(lowered, 0);
  EXPECT_EQ(loweredSize, 5);
  EXPECT_EQ(loweredName, "data.txt");
  ASSERT_GT(asGiven, 0);
  EXPECT_EQ(givenSize, 6);
  EXPECT_EQ(givenName, "Data.TXT");
  EXPECT_EQ(u()->lowerCaseNames, 1);
}

TEST_F(FileNames, FindFileBoundsLongDirectories) {
  // A directory text longer than a field: the field is cut, the record stays
  // inside its maximum.
  std::string deep = dir.path();
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0777), 0);
  }
  std::string name(150, 'f');
  Spit(deep + "/" + name, "x");
  // The 16 bytes beyond the maximum are filled with 0xEE, so a write past the record's end shows
  // at rec[kFindRecordMax].
  uint8_t rec[kFindRecordMax + 16];
  memset(rec, 0xEE, sizeof rec);
  int32_t n = FhFindFile((deep + "/" + name).c_str(), rec, 0x7F);
  ASSERT_GT(n, 0);
  EXPECT_LE(static_cast<size_t>(n), kFindRecordMax);
  EXPECT_EQ(rec[kFindRecordMax], 0xEE);
  // size, time, name twice, mode, then the directory cut to 255 bytes.
  size_t at = 9 + 15 + 2 * 151 + 5;
  ASSERT_EQ(rec[at], 255);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + at + 1), 255),
            (deep + "/").substr(0, 255));
}

// ---- PATH -----------------------------------------------------------------

TEST_F(FileNames, PathSearchPathOperations) {
  struct Case {
    const char* what;
    std::string before;
    uint32_t cap;
    uint32_t op;
    std::string text;
    std::string after;
    uint8_t over;
  };
  // A cap of 0 means exactly the length of the old text. Appending "/b" to "/a" needs 5 characters
  // with the separator, so it fits a cap of 5 and fails with 4. What does not fit leaves the old
  // path whole and sets over. Colons around the given text and blanks around its elements are
  // dropped.
  const Case cases[] = {
      {"remove middle", "/a:/b:/c", 0, kPathRemove, "/b", "/a:/c", 0},
      {"remove first", "/a:/b:/c", 0, kPathRemove, "/a", "/b:/c", 0},
      {"remove last", "/a:/b:/c", 0, kPathRemove, ":/c:", "/a:/b", 0},
      {"remove only", "/a", 0, kPathRemove, "/a", "", 0},
      {"remove whole elements only", "/bb", 0, kPathRemove, "/b", "/bb", 1},
      {"remove empty text", "/a", 0, kPathRemove, "", "/a", 1},
      {"append", "/a", 20, kPathAppend, ":/b :", "/a:/b", 0},
      {"append to empty", "", 20, kPathAppend, "/b", "/b", 0},
      {"append exactly fits", "/a", 5, kPathAppend, "/b", "/a:/b", 0},
      {"append does not fit", "/a", 4, kPathAppend, "/b", "/a", 1},
      {"set", "/a:/b", 20, kPathSet, " /x : /y ", "/x:/y", 0},
      {"set empty", "/a:/b", 20, kPathSet, "", "", 0},
      {"set does not fit keeps the old path", "/a:/b", 6, kPathSet, "/long/dir", "/a:/b", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetPath(c.before, c.cap);
    u()->over = 7;
    // The return value stays 0 even for operations that fail; only over tells the caller.
    EXPECT_EQ(FhPath(c.text.c_str(), static_cast<uint32_t>(c.text.size()), c.op, nullptr,
                     nullptr),
              0u);
    EXPECT_EQ(u()->over, c.over);
    EXPECT_EQ(SearchPath(), c.after);
  }
}

TEST_F(FileNames, PathGetSearchPath) {
  SetPath("/aaa:/bbbbb");  // 11 characters
  struct Case {
    uint32_t room;
    std::string got;
    uint8_t truncated;
  };
  const Case cases[] = {{5, "/aaa:", 1}, {11, "/aaa:/bbbbb", 0}, {40, "/aaa:/bbbbb", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    char out[64];
    memset(out, '#', sizeof out);
    // len carries the room in and the number of characters out. The text is cut at any character,
    // so a room of 5 gives "/aaa:", and no NUL is added: with a room of 11 the byte after the text
    // is still '#'.
    uint32_t len = c.room;
    // Set to 1 beforehand so that the 0 checked below shows the call clears it; a cut text is
    // reported through truncated instead.
    u()->over = 1;
    FhPath(nullptr, 0, kPathGet, out, &len);
    EXPECT_EQ(u()->over, 0);
    EXPECT_EQ(u()->truncated, c.truncated);
    ASSERT_EQ(len, c.got.size());
    EXPECT_EQ(std::string(out, len), c.got);
    EXPECT_EQ(out[c.room], '#');  // nothing beyond the room
  }
  SetPath("");
  uint32_t len = 9;
  FhPath(nullptr, 0, kPathGet, nullptr, &len);
  EXPECT_EQ(len, 0u);
}

TEST_F(FileNames, PathCurrentDirectory) {
  char out[600];
  std::string cwd = dir / "cwd";
  FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
  uint32_t len = sizeof out;
  FhPath(nullptr, 0, kPathGetCwd, out, &len);
  EXPECT_EQ(u()->over, 0);
  // Reading out as a C string relies on the NUL that kPathGetCwd writes, unlike kPathGet. That NUL
  // takes part of the room, so a room of 5 leaves 4 characters.
  EXPECT_EQ(std::string(out), cwd);
  EXPECT_EQ(len, cwd.size());
  // Cut to the room less one, with its NUL.
  len = 5;
  FhPath(nullptr, 0, kPathGetCwd, out, &len);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::string(out), cwd.substr(0, 4));
  // No room at all: nothing is written and the failure is reported.
  memset(out, '#', sizeof out);
  len = 0;
  FhPath(nullptr, 0, kPathGetCwd, out, &len);
  EXPECT_EQ(u()->over, 1);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(len, 0u);
}

TEST_F(FileNames, PathDirectoryOperationsWithTheInternalCurrentDirectory) {
  std::string cwd = dir / "cwd";
  FhSetQorCurDir(cwd.c_str(), static_cast<uint32_t>(cwd.size()));
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  // Runs one operation and returns over, preset to 7 so that a call that left it alone would match
  // neither 0 nor 1.
  auto Op = [&](uint32_t op, const std::string& t) {
    u()->over = 7;
    FhPath(t.c_str(), static_cast<uint32_t>(t.size()), op, nullptr, nullptr);
    return u()->over;
  };
  EXPECT_EQ(Op(kPathMkdir, "made  "), 0);
  EXPECT_TRUE(Exists(cwd + "/made"));
  EXPECT_EQ(Op(kPathMkdir, "made"), 1);
  EXPECT_EQ(Op(kPathTestDir, "made"), 0);
  EXPECT_EQ(Op(kPathTestDir, "absent"), 1);
  EXPECT_EQ(Op(kPathChdir, "made"), 0);
  EXPECT_EQ(std::string(g()->internalCwd), cwd + "/made");
  // A change to a missing directory must leave the internal one as it was; the relative names that
  // follow depend on it.
  EXPECT_EQ(Op(kPathChdir, "absent"), 1);
  EXPECT_EQ(std::string(g()->internalCwd), cwd + "/made");
  // Going back comes before the rmdir, because "made" is resolved against the internal current
  // directory and would otherwise be looked for inside itself.
  EXPECT_EQ(Op(kPathChdir, cwd), 0);
  EXPECT_EQ(Op(kPathRmdir, "made"), 0);
  EXPECT_FALSE(Exists(cwd + "/made"));
  EXPECT_EQ(Op(kPathRmdir, "made"), 1);
  EXPECT_EQ(Op(kPathMkdir, "   "), 1);
  EXPECT_EQ(Op(kPathMkdir, std::string(511, 'l')), 1);
  EXPECT_EQ(Op(10, "x"), 1);
  // None of it moved the process.
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, before);
}

TEST_F(FileNames, PathChdirAndTestWithoutInternalCurrentDirectory) {
  // Keeps the starting directory open, so fchdir can return to it after the test has really moved
  // the process.
  int here = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(here, 0);
  std::string target = dir / "a";
  FhPath(target.c_str(), static_cast<uint32_t>(target.size()), kPathTestDir, nullptr, nullptr);
  EXPECT_EQ(u()->over, 0);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_NE(std::string(now), target);
  // With no internal current directory set, kPathChdir moves the process itself, while
  // kPathTestDir above must leave it where it was. Comparing with getcwd needs a temporary path
  // without symbolic links, as getcwd returns the resolved one.
  FhPath(target.c_str(), static_cast<uint32_t>(target.size()), kPathChdir, nullptr, nullptr);
  EXPECT_EQ(u()->over, 0);
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), target);
  char out[8];
  uint32_t len = sizeof out;
  FhPath(nullptr, 0, kPathGetCwd, out, &len);
  EXPECT_EQ(std::string(out, len), target.substr(0, 7));
  ASSERT_EQ(fchdir(here), 0);
  close(here);
}

TEST_F(FileNames, PathWithADataManagerNameIsReported) {
  std::string t = "dir|host";
  // Here the failure comes back as a return value as well as through over, unlike the local
  // failures above, which return 0.
  EXPECT_EQ(FhPath(t.c_str(), static_cast<uint32_t>(t.size()), kPathMkdir, nullptr, nullptr),
            kErrDmTransport);
  EXPECT_EQ(u()->over, 1);
  EXPECT_FALSE(Exists("dir"));
}

}  // namespace
