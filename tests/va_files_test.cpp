// The VA_ calls on files by name, FILEPI, the utilities and VA_Config, seen
// from inside: the options they leave in the library's blocks, the locks
// FILEPI takes, and the utilities' results against the engines' own.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/filename_ops.h"
#include "testing/test_host.h"
#include "tests/va_fixture.h"
#include "util/cmd.h"

using namespace zad;
using namespace zad::va;
using namespace zadtest;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class VaFiles : public VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    mkdir("tmp", 0777);
    setenv("TMPDIR", "tmp", 1);
  }
  void TearDown() override {
    FhCmdCleanup();
    unsetenv("TMPDIR");
    VaTest::TearDown();
  }
};

// Only the value 1 lower-cases names; 2 (as given, which FINDFILE sets for
// a call) is off like 0.
TEST_F(VaFiles, LowerCaseFlagReadsOneOnlyWhenOn) {
  ASSERT_EQ(VA_Config(11, 0, nullptr, 0), 0);
  const struct {
    uint8_t stored;
    int32_t read;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}};
  for (const auto& c : cases) {
    pGlobalU->lowerCaseNames = c.stored;
    EXPECT_EQ(VA_Config(10, 0, nullptr, 0), c.read) << int(c.stored);
  }
  EXPECT_EQ(VA_Config(11, 7, nullptr, 0), 0);
  EXPECT_EQ(pGlobalU->lowerCaseNames, 1);
}

// A search path set through VA_Config is normalized and can grow through
// the path statement afterwards.
TEST_F(VaFiles, InstalledSearchPathHasRoomToGrow) {
  const char path[] = " /a :: /b :";
  ASSERT_EQ(VA_Config(29, 0, const_cast<char*>(path), sizeof path - 1), 0);
  ASSERT_NE(pGlobalU->searchPath, nullptr);
  EXPECT_STREQ(pGlobalU->searchPath, "/a:/b");
  std::string more(300, 'x');
  more = "/" + more;
  pGlobalU->over = 7;
  FhPath(more.c_str(), static_cast<uint32_t>(more.size()), kPathAppend, nullptr, nullptr);
  EXPECT_EQ(pGlobalU->over, 0);
  char buf[400] = {};
  EXPECT_EQ(VA_Config(28, 0, buf, sizeof buf), static_cast<int32_t>(6 + more.size()));
  EXPECT_EQ(std::string(buf), "/a:/b:" + more);
  // A new path replaces the old one (whose memory goes), and a clear leaves none.
  ASSERT_EQ(VA_Config(29, 0, const_cast<char*>("/c"), 2), 0);
  EXPECT_STREQ(pGlobalU->searchPath, "/c");
  ASSERT_EQ(VA_Config(29, 0, nullptr, 0), 0);
  EXPECT_EQ(pGlobalU->searchPath, nullptr);
  EXPECT_EQ(pGlobalU->searchPathCap, 0u);
}

// A rename on a file system without the no-replace rename (renameat2 made
// to fail as such a system fails) links the new name and removes the old
// one. When the old name cannot be removed (its directory is not writable
// for the process) the link is undone: the call reports a failure, never
// success, and the file is under its old name only.
TEST_F(VaFiles, RenameWhoseOldNameStaysIsAFailure) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the system call filter is written for x86_64";
#else
  ASSERT_EQ(mkdir("old", 0755), 0);
  ASSERT_EQ(mkdir("new", 0777), 0);
  ASSERT_EQ(chmod("new", 0777), 0);
  Put("old/f.dat", "one\ntwo\n");
  // As root the rights are checked only for another user, who must own the
  // file to link it.
  const bool root = geteuid() == 0;
  const uid_t nobody = 65534;
  if (root) {
    ASSERT_EQ(chown("old/f.dat", nobody, nobody), 0);
    ASSERT_EQ(chmod(".", 0711), 0);
  }
  ASSERT_EQ(chmod("old", 0555), 0);
  pid_t pid = fork();
  if (pid == 0) {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    struct sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      _exit(10);
    if (root && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(11);
    int32_t r = VA_Rename("old/f.dat", 9, "new/g.dat", 9);
    if (r == 1 || r == 0) _exit(20);
    if (r != kVaOtherError) _exit(21);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  chmod("old", 0755);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 10 || WEXITSTATUS(st) == 11) {
    GTEST_SKIP() << (WEXITSTATUS(st) == 10 ? "no system call filter here" : "cannot change user");
  }
  EXPECT_EQ(WEXITSTATUS(st), 0) << "20: success reported; 21: another number";
  EXPECT_EQ(Slurp("old/f.dat"), "one\ntwo\n");
  struct stat sb;
  EXPECT_NE(stat("new/g.dat", &sb), 0);
  EXPECT_EQ(stat("old/f.dat", &sb), 0);
  EXPECT_EQ(sb.st_nlink, 1u);
#endif
}

// Memory that runs out while a set copies its value leaves the option.
TEST_F(VaFiles, ConfigSetWithoutMemoryKeepsTheOption) {
  ASSERT_EQ(VA_Config(23, 0, const_cast<char*>("dm-host:1"), 9), 0);
  char table[256] = {1};
  ASSERT_EQ(VA_Config(31, 0, table, 256), 0);
  const struct {
    uint32_t sel;
    const char* value;
    int32_t len;
  } sets[] = {{23, "other-host:2", 12}, {29, "/p1:/p2", 7}, {31, table, 256}};
  for (const auto& s : sets) {
    testhost::FailMallocAt(1);
    EXPECT_EQ(VA_Config(s.sel, 0, const_cast<char*>(s.value), s.len), -105) << s.sel;
    testhost::FailMallocAt(0);
  }
  char buf[64] = {};
  EXPECT_EQ(VA_Config(22, 0, buf, sizeof buf), 9);
  EXPECT_EQ(std::string(buf, 9), "dm-host:1");
  char back[256];
  EXPECT_EQ(VA_Config(30, 0, back, 256), 256);
  EXPECT_EQ(back[0], 1);
}

// The files of the handles are held as a group; exclusive and read-only
// files need no lock and a handle given twice is held once.
TEST_F(VaFiles, FilepiHoldsTheSharedFiles) {
  Put("s1.txt", "a\n");
  Put("s2.txt", "b\n");
  VA_HANDLE s1 = VA_TxtOpen("s1.txt", 6, VA_OPEN_SHARE, 0);
  VA_HANDLE s2 = VA_TxtOpen("s2.txt", 6, VA_OPEN_SHARE, 0);
  VA_HANDLE ex = VA_TxtOpen("s2.txt", 6, VA_OPEN_EXCL, 0);
  ASSERT_GT(s1, 0);
  ASSERT_GT(s2, 0);
  FCB* f1 = &reinterpret_cast<VaHandle*>(s1)->fcb;
  FCB* f2 = &reinterpret_cast<VaHandle*>(s2)->fcb;
  const VA_HANDLE list[] = {s1, s2, s1, ex > 0 ? ex : s1, 0};
  ASSERT_EQ(VA_FilePI(list), 1);
  int n = 0;
  for (FCB* p = pGlobalU->filepiList; p; p = p->filepiLink) {
    ++n;
    EXPECT_TRUE(p == f1 || p == f2);
    EXPECT_TRUE(p->flagsA & kFaFilepi);
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(VA_FilePIEnd(), 1);
  EXPECT_EQ(pGlobalU->filepiList, nullptr);
  EXPECT_FALSE(f1->flagsA & kFaFilepi);
  EXPECT_FALSE(f2->flagsA & kFaFilepi);
  // A handle that is not open spoils the whole list: nothing is linked.
  const VA_HANDLE bad[] = {s1, 12345, 0};
  EXPECT_EQ(VA_FilePI(bad), -5);
  EXPECT_EQ(pGlobalU->filepiList, nullptr);
  EXPECT_EQ(f1->filepiLink, nullptr);
  EXPECT_EQ(VA_TxtClose(s1), 1);
  EXPECT_EQ(VA_TxtClose(s2), 1);
  if (ex > 0) {
    EXPECT_EQ(VA_TxtClose(ex), 1);
  }
}

// VA_Sort gives what the SORT engine gives for the same command, and maps
// its failures.
TEST_F(VaFiles, SortMatchesTheEngine) {
  std::string in;
  for (int i = 0; i < 200; ++i) {
    char rec[32];
    snprintf(rec, sizeof rec, "%03d%c%05d\n", (i * 37) % 101, 'a' + i % 26, i);
    in += rec;
  }
  Put("in.txt", in);
  const char* commands[] = {"in.txt,%s -1-3", "in.txt,%s -4 d 1-3", "in.txt,%s -5-9 d"};
  for (const char* form : commands) {
    char viaApi[64], viaEngine[64];
    snprintf(viaApi, sizeof viaApi, form, "api.out");
    snprintf(viaEngine, sizeof viaEngine, form, "eng.out");
    SCOPED_TRACE(viaApi);
    ASSERT_EQ(VA_Sort(viaApi, static_cast<int32_t>(strlen(viaApi)), nullptr, 0), 1);
    std::vector<char> text(viaEngine, viaEngine + strlen(viaEngine) + 1);
    ASSERT_EQ(FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, 1), 0);
    FhCmdCleanup();
    EXPECT_EQ(Slurp("api.out"), Slurp("eng.out"));
    EXPECT_EQ(Slurp("api.out").size(), in.size());
  }
  // Results of the engine and the numbers they give.
  const struct {
    const char* command;
    int32_t result;
  } failures[] = {
      {"in.txt,nodir/out.txt -1-3", -4},  // the output cannot be created
      {"missing.txt,out.txt -1-3", -3},   // the input cannot be opened
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.command);
    EXPECT_EQ(VA_Sort(f.command, static_cast<int32_t>(strlen(f.command)), nullptr, 0), f.result);
  }
  // No memory for the command's copy.
  testhost::FailMallocAt(1);
  EXPECT_EQ(VA_Sort("in.txt,x.out -1", 15, nullptr, 0), -1);
  testhost::FailMallocAt(0);
}

// Both copies of a utility call go before it returns, also when the second
// one cannot be made.
TEST_F(VaFiles, UtilityCopiesAreFreed) {
  Put("in.txt", "b\na\n");
  ASSERT_EQ(VA_Config(36, 0, nullptr, 0), -103);  // started
  const int64_t before = testhost::LiveBytes();
  testhost::FailMallocAt(2);
  EXPECT_EQ(VA_Sort("in.txt,o.txt -1", 15, "mgr:1", 5), -1);
  testhost::FailMallocAt(0);
  EXPECT_EQ(testhost::LiveBytes(), before);
  EXPECT_EQ(VA_Erase("in.txt", 6), 1);
  EXPECT_EQ(testhost::LiveBytes(), before);
}

}  // namespace

namespace {

extern "C" int32_t FhAamIndex(int32_t argc, char** argv, char* commandText,
                              const char* managerAddress, FILE* log);

// VA_Index and VA_Aamdex build the same index the engines build from the
// same command; the display options of both succeed.
TEST_F(VaFiles, IndexAndAamdexMatchTheEngines) {
  std::string in;
  for (int i = 0; i < 50; ++i) {
    char rec[32];
    snprintf(rec, sizeof rec, "K%04d alpha%02d beta\n", (i * 7) % 50, i);
    in += rec;
  }
  Put("d.txt", in);
  const struct {
    const char* command;
    const char* out;
    bool aam;
    const char* show;
  } cases[] = {{"d.txt,d.isi -1-5", "d.isi", false, "d.isi -i"},
               {"d.txt,d.aam -1-5,7-13", "d.aam", true, "d.aam -i"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const int32_t len = static_cast<int32_t>(strlen(c.command));
    ASSERT_EQ(c.aam ? VA_Aamdex(c.command, len, nullptr, 0) : VA_Index(c.command, len, nullptr, 0),
              1);
    const std::string viaApi = Slurp(c.out);
    ASSERT_FALSE(viaApi.empty());
    ASSERT_EQ(unlink(c.out), 0);
    std::vector<char> text(c.command, c.command + len + 1);
    if (c.aam) {
      ASSERT_EQ(FhAamIndex(0, nullptr, text.data(), nullptr, nullptr), 0);
    } else {
      ASSERT_EQ(FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, 0), 0);
      FhCmdCleanup();
    }
    EXPECT_EQ(Slurp(c.out), viaApi);
    const int32_t showLen = static_cast<int32_t>(strlen(c.show));
    EXPECT_EQ(c.aam ? VA_Aamdex(c.show, showLen, nullptr, 0) : VA_Index(c.show, showLen, nullptr, 0),
              1);
  }
  // A data file that is not there: the engine's failure, as its number.
  std::vector<char> missing = {'n', 'o', 'n', 'e', '.', 't', 'x', 't', ',', 'n', '.', 'i', 's',
                               'i', ' ', '-', '1', '-', '5', 0};
  const int32_t engine = FhSortIndex(0, nullptr, missing.data(), nullptr, nullptr, 0);
  FhCmdCleanup();
  ASSERT_LT(engine, 0);
  EXPECT_EQ(VA_Index("none.txt,n.isi -1-5", 19, nullptr, 0), ErrTbl[CvtSortErr(engine)]);
  EXPECT_LT(VA_Index("none.txt,n.isi -1-5", 19, nullptr, 0), 0);
}

}  // namespace
