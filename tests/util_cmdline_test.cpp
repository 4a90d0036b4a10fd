// The utilities' support services: splitting a command text into arguments
// and joining them again, the output buffer, path splitting, the file search
// along the path list, file creation and the elapsed-time text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fixture.h"
#include "util/cmd.h"

namespace {

// Drives the command-line services on a CmdBlock that the fixture owns and installs as the global
// pCmdData, so no command has to run. Split copies a text into a writable member buffer, points
// gCmdLine at it, lets the splitter fill argv and quoteKind, and returns the arguments as copies
// that outlive the next call. The other tests set up the block fields their service needs, such as
// the output buffer, the joined text or the lower-case switch, or work on files under the test
// directory.
struct Arg {
  std::string text;
  char kind;
};

// The text an argument stands for: a quoted argument's text starts behind
// the blank or NUL that replaced its opening quote.
std::string ArgTextOf(CmdBlock* b, int i) {
  const char* a = b->argv[i];
  const uint8_t k = b->quoteKind[i];
  // Both quote kinds need this step: the split table expects the single quote when a blank follows
  // the closing quote, and the double quote when a comma or the end of the text follows. An
  // escaped quote, as in \"x, arrives with kind blank and keeps its first character.
  if ((k == '"' || k == '\'') && (a[0] == ' ' || a[0] == 0)) return a + 1;
  return a;
}

class CmdLine : public zadtest::LibTest {
 protected:
  // The block is zeroed so that outBuf and joined are null unless a test allocates them, which
  // TearDown relies on.
  void SetUp() override {
    LibTest::SetUp();
    pCmdData = &block_;
    memset(&block_, 0, sizeof block_);
    strcpy(block_.cmdName, "SORT");
  }
  // Frees with delete[] what a test put into the block, so tests must allocate these buffers with
  // new[]. Both globals are cleared because they point into members of this fixture, which is
  // about to be destroyed.
  void TearDown() override {
    if (block_.outBuf) delete[] block_.outBuf;
    if (block_.joined) delete[] block_.joined;
    pCmdData = nullptr;
    gCmdLine = nullptr;
    LibTest::TearDown();
  }
  // The buffer is a member because gCmdLine still points to it after the return. A second call
  // overwrites the text and the block's argument table, so check block_ before splitting again.
  std::vector<Arg> Split(const std::string& text) {
    text_.assign(text.begin(), text.end());
    text_.push_back(0);
    gCmdLine = text_.data();
    BreakUpCmdLine(text_.data());
    std::vector<Arg> out;
    // A negative argc is a refusal, not a count, and gives an empty list.
    if (block_.argc < 0) return out;
    // Starts at 1 because argv[0] is the command name.
    for (int i = 1; i < block_.argc; ++i)
      out.push_back({ArgTextOf(&block_, i), static_cast<char>(block_.quoteKind[i])});
    return out;
  }
  CmdBlock block_;
  std::vector<char> text_;
};

TEST_F(CmdLine, SplitsByQuoteKind) {
  struct Case {
    const char* text;
    std::vector<Arg> args;
  };
  // A comma marks the argument before it, so "a,,b" has an empty middle argument, and a comma
  // right after a closing quote yields an extra empty one. The blank behind "-s1=" is the value
  // and stays in the text; a second blank then separates. Quotes inside an option, as in -r"1-3,
  // 'a b'", protect the comma and the blank.
  const Case cases[] = {
      {"data,aam,L100 -1-10", {{"data", ','}, {"aam", ','}, {"L100", 0}, {"-1-10", ' '}}},
      {"in.txt out.txt", {{"in.txt", 0}, {"out.txt", ' '}}},
      {"a,,b", {{"a", ','}, {"", ','}, {"b", 0}}},
      {"\"my file\" -1", {{"my file", '\''}, {"-1", 0}}},
      {"\"my file\",out -1", {{"my file", '"'}, {"", ','}, {"out", 0}, {"-1", ' '}}},
      {"in -i\"cfg x.ini\" -1", {{"in", 0}, {"-i", ' '}, {"cfg x.ini", '\''}, {"-1", 0}}},
      {"in -s1=\"A\" 2", {{"in", 0}, {"-s1=\"A\"", ' '}, {"2", ' '}}},
      {"in -s1= ,x", {{"in", 0}, {"-s1= ", ','}, {"x", 0}}},
      {"in -s1=  -x", {{"in", 0}, {"-s1= ", ' '}, {"-x", ' '}}},
      {"in,out -r\"1-3, 'a b'\" 1", {{"in", ','}, {"out", 0}, {"-r\"1-3, 'a b'\"", ' '}, {"1", ' '}}},
      {"in -s='a b' 1", {{"in", 0}, {"-s='a b'", ' '}, {"1", ' '}}},
      {"in \\\"x", {{"in", 0}, {"\"x", ' '}}},
      {"in \"a b\"", {{"in", 0}, {"a b", '"'}}},
  };
  for (const Case& c : cases) {
    std::vector<Arg> got = Split(c.text);
    ASSERT_EQ(got.size(), c.args.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.args[i].text) << c.text << " argument " << i + 1;
      EXPECT_EQ(got[i].kind, c.args[i].kind) << c.text << " argument " << i + 1;
    }
    // Compares pointers, not text: argv[0] must be the block's own name field.
    EXPECT_EQ(block_.argv[0], block_.cmdName) << c.text;
    EXPECT_EQ(block_.argv[block_.argc], nullptr) << c.text;
  }
}

TEST_F(CmdLine, MoreThan123ArgumentsAreRefusedNotDropped) {
  std::string text;
  for (int i = 0; i < 123; ++i) text += "a" + std::to_string(i) + " ";
  // 123 arguments and the command name make argc 124; the blank after a122 adds no empty argument.
  Split(text);
  EXPECT_EQ(block_.argc, 124);
  EXPECT_STREQ(block_.argv[123], "a122");
  Split(text + "extra");
  EXPECT_EQ(block_.argc, zad::kArgsOverflow);
}

TEST_F(CmdLine, JoinedTextSplitsIntoTheSameArguments) {
  block_.joined = new char[zad::kJoinedRoom + 1];
  const char* texts[] = {
      "in.txt,out.txt -1-10",
      "data,aam,L100 -1-10 u",
      "\"my file\",\"out file\" -1",
      "in, out -s='a b'&2#'x' 3",
      "in,,/tmp -d 1-5 r\"1-3,'--',10\"",
  };
  for (const char* t : texts) {
    std::vector<Arg> first = Split(t);
    ASSERT_TRUE(zad::JoinArgs(1, block_.argc)) << t;
    std::string joined = block_.joined;
    std::vector<Arg> second = Split(joined);
    ASSERT_EQ(first.size(), second.size()) << t << " -> " << joined;
    // Kinds are left out of the comparison, since the joined text may separate the arguments
    // differently.
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].text, second[i].text) << t;
  }
}

TEST_F(CmdLine, JoinRefusesTextBeyondTheBuffer) {
  block_.joined = new char[zad::kJoinedRoom + 1];
  Split(std::string(300, 'a') + " " + std::string(275, 'b'));
  EXPECT_TRUE(zad::JoinArgs(1, block_.argc));  // 576 characters fit
  EXPECT_EQ(strlen(block_.joined), 576u);
  // 300 + 1 + 276 = 577 characters, one more than fits.
  Split(std::string(300, 'a') + " " + std::string(276, 'b'));
  EXPECT_FALSE(zad::JoinArgs(1, block_.argc));
}

TEST_F(CmdLine, ElapsedTimeText) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "00:00:00"}, {3725, "01:02:05"}, {36000, "10:00:00"}, {359999, "99:59:59"}};
  for (auto [seconds, text] : cases) {
    // Eight characters and the NUL. 3725 is 1 * 3600 + 2 * 60 + 5, and 359999 is the last value
    // whose hours fit two digits.
    char out[9];
    ctimex(seconds, out);
    EXPECT_STREQ(out, text) << seconds;
  }
}

TEST_F(CmdLine, OutputBufferFlushesWhenFullAndOnRequest) {
  block_.outBuf = new uint8_t[zad::kOutBufSize];
  // The three fields must agree before the first OutWrite: fill position at the start, whole size
  // free.
  block_.outFill = block_.outBuf;
  block_.outRoom = zad::kOutBufSize;
  const std::string path = dir / "out";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::string data(zad::kOutBufSize, 'x');
  // A running alphabet instead of one letter, so that bytes written twice or out of order show in
  // the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // Exactly the free room: written at once, the buffer empty again.
  ASSERT_EQ(OutWrite(fd, data.data(), zad::kOutBufSize), 0);
  EXPECT_EQ(block_.outRoom, zad::kOutBufSize);
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, static_cast<off_t>(zad::kOutBufSize));
  // A small write stays buffered until the flush.
  ASSERT_EQ(OutWrite(fd, "tail", 4), 0);
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, static_cast<off_t>(zad::kOutBufSize));
  ASSERT_EQ(OutFlush(fd), 0);
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, static_cast<off_t>(zad::kOutBufSize + 4));
  std::string back(zad::kOutBufSize + 4, 0);
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data + "tail");
  close(fd);
  // A descriptor that cannot be written fails the flush; the bytes are gone.
  int ro = open(path.c_str(), O_RDONLY);
  // Three bytes fit the buffer, so OutWrite succeeds without touching the read-only descriptor;
  // the error appears at the flush.
  ASSERT_EQ(OutWrite(ro, "abc", 3), 0);
  EXPECT_EQ(OutFlush(ro), -1);
  EXPECT_EQ(block_.outRoom, zad::kOutBufSize);
  close(ro);
}

TEST_F(CmdLine, SplitPathParts) {
  struct Case {
    const char* path;
    const char *dir, *name, *ext;
  } cases[] = {
      {"/a/b/c.txt", "/a/b/", "c", ".txt"},
      {"c.txt", "", "c", ".txt"},
      {"dir.d/cfg", "dir.d/", "cfg", ""},
      {"a/b.c/d.e.f", "a/b.c/", "d.e", ".f"},
      {"noext", "", "noext", ""},
      {"dir/", "dir/", "", ""},
  };
  // The name starts behind the last slash and the extension at the last dot after it, so
  // "dir.d/cfg" has none. The directory keeps its slash and the extension its dot, which lets
  // _makepath restore the exact path.
  for (const Case& c : cases) {
    char drive[3], d[zad::kNameField], n[zad::kNameField], e[zad::kNameField];
    _splitpath(c.path, drive, d, n, e);
    EXPECT_STREQ(drive, "") << c.path;
    EXPECT_STREQ(d, c.dir) << c.path;
    EXPECT_STREQ(n, c.name) << c.path;
    EXPECT_STREQ(e, c.ext) << c.path;
    char joined[zad::kNameField];
    _makepath(joined, drive, d, n, e);
    EXPECT_STREQ(joined, c.path);
  }
  block_.lowerNames = 1;
  char out[zad::kNameField];
  _makepath(out, "", "Dir/", "Name", ".TXT");
  EXPECT_STREQ(out, "dir/name.txt");
}

TEST_F(CmdLine, FindFileAlongThePathList) {
  for (const char* d : {"p1", "p2", "p3"}) mkdir((dir / d).c_str(), 0777);
  std::ofstream(dir / "p2/f.txt") << "x";
  std::ofstream(dir / "p1/ro.txt") << "x";
  std::ofstream(dir / "p3/ro.txt") << "x";
  chmod((dir / "p1/ro.txt").c_str(), 0444);
  ASSERT_EQ(mkfifo((dir / "p3/fifo").c_str(), 0666), 0);
  // The empty entry between p1 and p2 must not end the search: f.txt lies behind it. The result is
  // the length of the directory with its slash, and out receives that directory without the file
  // name.
  const std::string list = dir / "p1" + "::" + dir / "p2" + ":" + dir / "p3";
  char out[zad::kNameField] = "";
  EXPECT_EQ(FindFile("f.txt", out, list.c_str()), (dir / "p2/").size());
  EXPECT_EQ(std::string(out), dir / "p2/");
  // A file that cannot be written is passed over; a root user may write anything.
  if (geteuid() != 0) {
    EXPECT_EQ(FindFile("ro.txt", out, list.c_str()), (dir / "p3/").size());
    EXPECT_EQ(std::string(out), dir / "p3/");
  }
  // A FIFO is found without being opened (an open could block or consume data).
  EXPECT_EQ(FindFile("fifo", out, list.c_str()), (dir / "p3/").size());
  EXPECT_EQ(FindFile("none.txt", out, list.c_str()), 0u);
  EXPECT_EQ(FindFile("p2/f.txt", out, list.c_str()), 0u);
}

TEST_F(CmdLine, CreateExclusiveMakesOrEmptiesTheFile) {
  const std::string path = dir / "c.out";
  int fd = CreateExclusive(path.c_str());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  // An existing file is no error here: the second call succeeds and the three bytes are gone.
  fd = CreateExclusive(path.c_str());
  ASSERT_GE(fd, 0);
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 0);
  close(fd);
}

}  // namespace
