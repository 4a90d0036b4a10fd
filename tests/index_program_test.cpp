// The vorindex program from the outside: its usage text, banner, exit
// status and the end of a run by Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fixture.h"
#include "tests/util_env.h"

namespace {

std::string Program() {
  const char* bin = getenv("ZAD_TEST_BIN_DIR");
  return std::string(bin ? bin : ".") + "/vorindex";
}

struct Result {
  int status;  // exit status, or -1 when the program did not exit normally
  std::string out;
};

// Runs vorindex in cwd with args, its output to a file; with interrupt the
// program starts with a Ctrl-C already pending.
Result RunProgram(const std::string& cwd, const std::vector<std::string>& args, bool interrupt = false) {
  const std::string outName = cwd + "/out.log";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(99);
    const int fd = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(98);
    dup2(fd, 1);
    dup2(fd, 2);
    signal(SIGINT, SIG_DFL);
    if (interrupt) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      raise(SIGINT);
    }
    std::vector<std::string> all{Program()};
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
  const Result r = RunProgram(dir.path(), {"-m8192", "big.txt,big.isi", "-1-6"}, true);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Processing aborted via user interrupt.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(zadtest::Exists(dir / "big.isi")) << r.out;
  EXPECT_EQ(zadtest::ReadFile(dir / "big.txt"), data);
}

}  // namespace
