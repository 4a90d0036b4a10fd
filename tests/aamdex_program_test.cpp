// The voraamdx program from a shell's point of view: banner and usage, exit
// status, continuation lines on standard input, refusals, the "-i" display
// and an interrupt while the program waits for a continuation line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fixture.h"
#include "tests/util_env.h"

extern char** environ;

namespace {

using zadtest::ReadFile;
using zadtest::WriteFile;

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

class Voraamdx : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("ZAD_TEST_BIN_DIR");
    program = std::string(bin ? bin : ".") + "/voraamdx";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << program;
    WriteFile(dir / "d.txt", "alpha bravo charlie \ndelta echo foxtrot  \ngolf hotel india    \n");
  }
  // Starts the program in the test directory with its standard input and
  // output on pipes.
  Child Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
  }
  // Runs the program with the given standard input: its output and exit status.
  int Run(const std::vector<std::string>& args, const std::string& input, std::string* output) {
    Child c = Start(args);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
      EXPECT_EQ(write(c.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    close(c.in);
    output->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    int flags = fcntl(c.out, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    close(c.out);
    int status = 0;
    EXPECT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }
  std::string program;
  zadtest::TempDir dir;
};

TEST_F(Voraamdx, WithoutArgumentsTheBannerAndUsage) {
  std::string out;
  EXPECT_EQ(Run({}, "", &out), 1);
  // The arguments echoed (the output is no terminal), then the banner.
  EXPECT_EQ(out.rfind(program + " \n\nVORNEXA UNIX FILE AAMDEX COMMAND   ", 0), 0u) << out;
  EXPECT_NE(out.find("\nvoraamdx [-l{log}] {data}[,{aam}[,{Lnnn}]] -[{opts}]{keyspecs}[:]\n"
                     "voraamdx {aam} -{i|r}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  voraamdx TEST.DAT,TEST.AM2 -p1='03',s,11-20,1-5,7-8,x21-30\n"),
            std::string::npos);
  // The help option prints the same usage.
  std::string help;
  EXPECT_EQ(Run({"d.txt", "-?"}, "", &help), 1);
  EXPECT_NE(help.find("keyspecs: 1-10,x21-30,15-20,...etc   (95 keyspecs Max)\n"), std::string::npos);
}

TEST_F(Voraamdx, BuildsAndReportsWithItsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"d.txt,one.aam", "-1-5,7-11"}, 0, "3 records, 0 deleted entries\n"},
      {{"d.txt", "-1-2-3"}, 1, "Invalid key specification syntax.\n"},
      {{"d.txt", "-n"}, 1, "The command line is incomplete.  Use -? option.\n"},
      {{"nothere.txt,x.aam", "-q1-5"}, 1, "Can't open source file nothere.txt\n"},
      {{"one.aam", "-i"}, 1, "\nvoraamdx d.txt one.aam L20 -1-5,7-11\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Run(c.args, "", &out), c.status) << c.args[0];
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST_F(Voraamdx, ALogTakesTheOutput) {
  struct Case {
    std::vector<std::string> args;
    bool appends;
  } cases[] = {
      {{"-lrun.log", "d.txt,l.aam", "-1-5"}, false},
      {{"-l", "run.log", "d.txt,l.aam", "-1-5"}, false},
      {{"-qrun.log", "d.txt,l.aam", "-1-5"}, true},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "run.log", "before\n");
    std::string out;
    EXPECT_EQ(Run(c.args, "", &out), 0) << out;
    EXPECT_EQ(out.find("Aamdexing"), std::string::npos) << out;
    const std::string log = ReadFile(dir / "run.log");
    EXPECT_EQ(log.rfind("before\n", 0) == 0, c.appends) << log;
    EXPECT_NE(log.find("VORNEXA UNIX FILE AAMDEX COMMAND"), std::string::npos) << log;
    EXPECT_NE(log.find("Aamdexing d.txt into l.aam\n"), std::string::npos) << log;
  }
}

TEST_F(Voraamdx, ContinuationLinesBuildTheSameIndex) {
  std::string out;
  ASSERT_EQ(Run({"d.txt,a.aam", "-1-5,7-11,13-20"}, "", &out), 0) << out;
  const std::string whole = ReadFile(dir / "a.aam");
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"d.txt,b.aam", "-1-5:"}, "7-11,13-20\n"},
      {{"d.txt,b.aam", "-1-5,:"}, "7-11:\n13-20\n"},
      // A line is cut to 2046 characters: what follows is never parsed.
      {{"d.txt,b.aam", "-1-5,:"}, "7-11,13-20" + std::string(2036, ' ') + "1k\n"},
  };
  for (const Case& c : cases) {
    unlink((dir / "b.aam").c_str());
    EXPECT_EQ(Run(c.args, c.input, &out), 0) << out;
    EXPECT_EQ(ReadFile(dir / "b.aam"), whole);
    // The prompt, then the line echoed since the input is no terminal.
    EXPECT_NE(out.find(":7-11"), std::string::npos) << out;
  }
  // The end of the input ends the options.
  unlink((dir / "b.aam").c_str());
  EXPECT_EQ(Run({"d.txt,b.aam", "-1-5,7-11,13-20:"}, "", &out), 0) << out;
  EXPECT_EQ(ReadFile(dir / "b.aam"), whole);
}

TEST_F(Voraamdx, AnInterruptEndsTheRun) {
  Child c = Start({"d.txt,i.aam", "-1-5:"});
  std::string out;
  char ch;
  // The prompt says that the program waits for the next line.
  while (out.find("-1-5:") == std::string::npos || out.back() != ':') {
    ASSERT_EQ(read(c.out, &ch, 1), 1) << out;
    out += ch;
  }
  ASSERT_EQ(kill(c.pid, SIGINT), 0);
  char buf[512];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(c.in);
  close(c.out);
  int status = 0;
  ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("Processing aborted via user interrupt.\n"), std::string::npos) << out;
  EXPECT_NE(access((dir / "i.aam").c_str(), F_OK), 0);
}

}  // namespace
