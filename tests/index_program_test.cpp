// The vorindex program from the outside: its usage text, banner, exit
// status, the end of a run by Ctrl-C, and where the engine built into it
// differs from the library's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/global.h"
#include "testing/fixture.h"
#include "testing/test_host.h"
#include "tests/util_env.h"
#include "util/cmd_internal.h"

namespace {

std::string Program(const char* name = "vorindex") {
  const char* bin = getenv("ZAD_TEST_BIN_DIR");
  return std::string(bin ? bin : ".") + "/" + name;
}

struct Result {
  int status;  // exit status, or -1 when the program did not exit normally
  std::string out;
};

struct Options {
  bool interrupt = false;  // the program starts with a Ctrl-C already pending
  bool hooked = false;     // the test build of the program
  std::vector<std::pair<std::string, std::string>> env;  // set for the program
};

// Runs vorindex in cwd with args, its output (standard output and error) to
// a file.
Result RunProgram(const std::string& cwd, const std::vector<std::string>& args, const Options& o = {}) {
  const std::string outName = cwd + "/out.log";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(99);
    const int fd = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(98);
    dup2(fd, 1);
    dup2(fd, 2);
    signal(SIGINT, SIG_DFL);
    for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
    if (o.interrupt) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      raise(SIGINT);
    }
    std::vector<std::string> all{o.hooked ? Program("vorindex_hooked") : Program()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(97);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, zadtest::ReadFile(outName)};
  unlink(outName.c_str());
  return r;
}

const char kData[] = "bbbbb 1\naaaaa 2\nccccc 3\n";

TEST(Vorindex, ExitStatusAndMessages) {
  zadtest::TempDir dir;
  zadtest::WriteFile(dir / "d.txt", kData);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {{}, 1, "\nvorindex isi -[i|r]"},
      {{"-?"}, 1, "\nExamples: vorindex test,test,l100 -un,p11=A,1-10,20,30-40\n"},
      {{"d.txt,d.isi", "-1-5"}, 0, "3 records, 0 deleted entries\n"},
      {{"d.txt,bad.isi", "-1-5", "o=7"}, 1, "Invalid 'O' option value!"},
      {{"none.txt,none.isi", "-q1-5"}, 1, "Can't open source file "},
      {{"d.txt,d.txt", "-1-5"}, 1, "The Output file name can not be same as Input name."},
  };
  for (const Case& c : cases) {
    const Result r = RunProgram(dir.path(), c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << shown << r.out;
    // Output to a file: the arguments are echoed, then the banner.
    EXPECT_EQ(r.out.find(Program()), 0u) << r.out;
    EXPECT_NE(r.out.find("\nVORNEXA INDEX COMMAND   "), std::string::npos) << r.out;
  }
  EXPECT_TRUE(zadtest::Exists(dir / "d.isi"));
  EXPECT_FALSE(zadtest::Exists(dir / "bad.isi"));
  EXPECT_EQ(zadtest::ReadFile(dir / "d.txt"), kData);
}

TEST(Vorindex, UsageTextListsTheOptionsTwoToALine) {
  zadtest::TempDir dir;
  const Result r = RunProgram(dir.path(), {"-?"});
  EXPECT_NE(r.out.find("\nopts:\n  b = Treat space comp as binary char    c[={n}] = Compact ISI file\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  y = Don't put Drive in ISI header      z = Discard Path in ISI header\n"),
            std::string::npos);
}

// Ctrl-C: the run stops at the engine's next check, its files are closed,
// the message is written and the exit status is 1; the data file is intact.
TEST(Vorindex, InterruptEndsTheRunWithStatusOne) {
  zadtest::TempDir dir;
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(100000 + (i * 7919) % 20000) + " record\n";
  zadtest::WriteFile(dir / "big.txt", data);
  const Result r = RunProgram(dir.path(), {"-m8192", "big.txt,big.isi", "-1-6"}, {.interrupt = true, .hooked = false, .env = {}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Processing aborted via user interrupt.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(zadtest::Exists(dir / "big.isi")) << r.out;
  EXPECT_EQ(zadtest::ReadFile(dir / "big.txt"), data);
}

// Ctrl-C during a compaction in place never costs the index: before the
// backup exists the index is not touched yet, afterwards it is copied back
// from the backup; the backup goes in both cases.
TEST(Vorindex, InterruptLeavesACompactedIndexWhole) {
  zadtest::TempDir dir;
  std::string data;
  for (int i = 0; i < 20000; ++i) data += std::to_string(100000 + (i * 7919) % 20000) + " record\n";
  zadtest::WriteFile(dir / "big.txt", data);
  ASSERT_EQ(RunProgram(dir.path(), {"big.txt,big.isi", "-1-6", "m50"}).status, 0);
  const std::string before = zadtest::ReadFile(dir / "big.isi");
  const Options cases[] = {
      {.interrupt = true, .hooked = false, .env = {}},
      {.interrupt = false, .hooked = true, .env = {{"VORINDEX_TEST_INTERRUPT_WHEN", dir / "big.isi.bak"}}},
  };
  for (const Options& o : cases) {
    const Result r = RunProgram(dir.path(), {"-m8192", "big.isi", "-c"}, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Processing aborted via user interrupt.\n"), std::string::npos) << r.out;
    if (o.hooked) {
      EXPECT_NE(r.out.find("ISI has been restored after fatal compact error"), std::string::npos) << r.out;
    }
    EXPECT_EQ(zadtest::ReadFile(dir / "big.isi"), before) << r.out;
    EXPECT_FALSE(zadtest::Exists(dir / "big.isi.bak"));
  }
}

// The engine built into vorindex against the library's engine, on the same
// files: each case runs the library in this process and then the program.
class ProgramEngine : public zadtest::UtilTest {
 protected:
  void TearDown() override {
    zad::gCmdProgram = {};
    UtilTest::TearDown();
  }
  std::string Path(const std::string& name) { return dir / name; }
};

const char kOne[] = "ddddd 4\n";

// The internal current directory goes in front of relative names in the
// library; the program uses them as given, from its working directory, even
// when one is set.
TEST_F(ProgramEngine, RelativeNamesStayAsGiven) {
  mkdir(Path("cur").c_str(), 0777);
  zadtest::WriteFile(Path("d.txt"), kData);
  zadtest::WriteFile(Path("cur/d.txt"), kOne);
  FhSetQorCurDir(Path("cur").c_str(), static_cast<uint32_t>(Path("cur").size()));
  EXPECT_EQ(RunIndex("d.txt,d.isi -1-5"), 0) << AllMessages();
  EXPECT_TRUE(Said("1 records, 0 deleted entries")) << AllMessages();
  EXPECT_TRUE(zadtest::Exists(Path("cur/d.isi")));

  const Result r = RunProgram(dir.path(), {"-lrun.log", "d.txt,d.isi", "-1-5"},
                              {.interrupt = false, .hooked = true, .env = {{"VORINDEX_TEST_CURDIR", Path("cur")}}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(zadtest::Exists(Path("d.isi")));
  EXPECT_NE(zadtest::ReadFile(Path("run.log")).find("3 records, 0 deleted entries"), std::string::npos);
  EXPECT_FALSE(zadtest::Exists(Path("cur/run.log")));
}

// A leading '$' names a variable in the library; in the program it is a
// character of the name.
TEST_F(ProgramEngine, DollarNamesAreNoMacros) {
  mkdir(Path("$D").c_str(), 0777);
  mkdir(Path("sub").c_str(), 0777);
  zadtest::WriteFile(Path("$D/d.txt"), kData);
  zadtest::WriteFile(Path("sub/d.txt"), kOne);
  zadtest::EnvTable()["QORENV_D"] = Path("sub");
  EXPECT_EQ(RunIndex("$D/d.txt,x.isi -1-5"), 0) << AllMessages();
  EXPECT_TRUE(Said("1 records, 0 deleted entries")) << AllMessages();
  EXPECT_TRUE(zadtest::Exists(Path("sub/x.isi")));  // an index without a directory goes beside its data

  const Result r = RunProgram(dir.path(), {"$D/d.txt,y.isi", "-1-5"}, {.interrupt = false, .hooked = false, .env = {{"QORENV_D", Path("sub")}}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("3 records, 0 deleted entries"), std::string::npos) << r.out;
  EXPECT_TRUE(zadtest::Exists(Path("$D/y.isi")));
}

// The terminal definition file sets the default extensions in both; only
// the library lets the per-user block of its host replace them.
TEST_F(ProgramEngine, DefaultExtensionsAreNotReplacedByTheHost) {
  char savedTxt[5], savedIsi[5];
  memcpy(savedTxt, defTXT, 5);
  memcpy(savedIsi, defISI, 5);
  mkdir(Path("sys").c_str(), 0777);
  std::string def(530, 0);
  def[512] = '.';
  def[514] = 3;
  memcpy(&def[515], "dat", 3);
  memcpy(&def[520], "idx", 3);
  zadtest::WriteFile(Path("sys/vt1.def"), def);
  zadtest::WriteFile(Path("d.dat"), kData);
  zadtest::WriteFile(Path("d.hst"), kOne);
  zadtest::EnvTable()["QOR_SYSTEM"] = Path("sys");
  zadtest::EnvTable()["QOR_TERM"] = "vt1";
  strcpy(u()->defaultExt[0], ".hst");
  strcpy(u()->defaultExt[1], ".hsi");
  g()->options |= kOptDefExtChange;
  const int32_t rc = RunIndex("d,d -1-5");
  memcpy(defTXT, savedTxt, 5);
  memcpy(defISI, savedIsi, 5);
  EXPECT_EQ(rc, 0) << AllMessages();
  EXPECT_TRUE(zadtest::Exists(Path("d.hsi")));
  EXPECT_TRUE(Said("1 records, 0 deleted entries")) << AllMessages();

  const Result r = RunProgram(dir.path(), {"d,d", "-1-5"},
                              {.hooked = true,
                               .env = {{"QOR_SYSTEM", Path("sys")},
                                       {"QOR_TERM", "vt1"},
                                       {"VORINDEX_TEST_HOSTEXT", ".hst,.hsi"}}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("3 records, 0 deleted entries"), std::string::npos) << r.out;
  EXPECT_TRUE(zadtest::Exists(Path("d.idx")));
}

// The library asks its host for variables after the utility's ini file; the
// program reads the ini file and then the process environment, so the
// library's own ini file in the working directory does not count.
TEST_F(ProgramEngine, VariablesComeFromTheIniFileAndTheEnvironmentAlone) {
  zadtest::WriteFile(Path("d.txt"), kData);
  mkdir(Path("tmp").c_str(), 0777);
  zadtest::EnvTable()["TMPDIR"] = Path("none");
  EXPECT_EQ(RunIndex("d.txt,a.isi -1-5"), zad::kRcWorkFile) << AllMessages();

  const std::string ini = "[environment]\nTMPDIR=" + Path("none") + "\n";
  zadtest::WriteFile(Path("dizuzeru.ini"), ini);
  zadtest::WriteFile(Path("u.ini"), ini);
  const Options o{.interrupt = false, .hooked = false, .env = {{"TMPDIR", Path("tmp")}}};
  Result r = RunProgram(dir.path(), {"d.txt,b.isi", "-1-5"}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  r = RunProgram(dir.path(), {"-iu.ini", "d.txt,c.isi", "-1-5"}, o);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("One of the temporary files could not be opened."), std::string::npos) << r.out;
}

// A host whose callback answers "stop" cancels the library's run; the
// program asks no host and only its own interrupt stops it.
TEST_F(ProgramEngine, NoHostCancelsTheProgram) {
  zadtest::WriteFile(Path("d.txt"), kData);
  g()->infoCallback = [](void*) -> uint32_t { return 1; };
  EXPECT_EQ(RunIndex("d.txt,a.isi -1-5"), zad::kRcCancel);
  EXPECT_FALSE(zadtest::Exists(Path("a.isi")));

  const Result r = RunProgram(dir.path(), {"d.txt,b.isi", "-1-5"},
                              {.interrupt = false, .hooked = true, .env = {{"VORINDEX_TEST_CANCEL", "1"}}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("3 records, 0 deleted entries"), std::string::npos) << r.out;
}

// The library gives its work area back at the end of every run.
TEST_F(ProgramEngine, TheLibraryGivesItsWorkAreaBack) {
  zadtest::WriteFile(Path("d.txt"), kData);
  ASSERT_EQ(RunIndex("d.txt,a.isi -1-5"), 0) << AllMessages();
  const int64_t live = testhost::LiveBytes();
  ASSERT_EQ(RunIndex("d.txt,b.isi -1-5"), 0) << AllMessages();
  EXPECT_EQ(testhost::LiveBytes(), live);
}

// A program has INDEX alone: a SORT command of the caller builds an index.
// Its messages go to its output stream only, never to a host.
TEST_F(ProgramEngine, AProgramRunsIndexWhateverItIsAsked) {
  zadtest::WriteFile(Path("d.txt"), kData);
  ASSERT_EQ(Run(Path("d.txt") + "," + Path("s.out") + " -1-5"), 0) << AllMessages();
  EXPECT_EQ(zadtest::ReadFile(Path("s.out")), "aaaaa 2\nbbbbb 1\nccccc 3\n");
  zad::gCmdProgram.active = true;
  ASSERT_EQ(Run(Path("d.txt") + "," + Path("i.out") + " -1-5"), 0) << AllMessages();
  EXPECT_EQ(zadtest::ReadFile(Path("i.out")).substr(0, 4), "VISI");
  EXPECT_TRUE(zadtest::Messages().empty()) << AllMessages();  // the host's callback is never asked
}

// The program's work area: each refusal halves the request, down to 8192
// bytes; below that the run fails. The lines are the test build's report
// of every request.
TEST(Vorindex, WorkAreaHalvesAfterEachRefusal) {
  zadtest::TempDir dir;
  zadtest::WriteFile(dir / "d.txt", kData);
  struct Case {
    const char* refuse;
    std::vector<std::string> args;
    int status;
    const char* asked;
    const char* said;
  } cases[] = {
      {"3", {"d.txt,a.isi", "-1-5"}, 0,
       "work area 1048576 refused\nwork area 524288 refused\nwork area 262144 refused\n"
       "work area 131072 taken\n",
       "3 records, 0 deleted entries"},
      {"99", {"-m20000", "d.txt,b.isi", "-1-5"}, 1,
       "work area 20000 refused\nwork area 10000 refused\n", "Memory allocation failed."},
  };
  for (const Case& c : cases) {
    const Result r = RunProgram(dir.path(), c.args, {.interrupt = false, .hooked = true, .env = {{"VORINDEX_TEST_REFUSE", c.refuse}}});
    std::string asked;
    for (size_t at = r.out.find("work area "); at != std::string::npos; at = r.out.find("work area ", at + 1))
      asked += r.out.substr(at, r.out.find('\n', at) + 1 - at);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(asked, c.asked) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
  EXPECT_TRUE(zadtest::Exists(dir / "a.isi"));
  EXPECT_FALSE(zadtest::Exists(dir / "b.isi"));
}

}  // namespace
