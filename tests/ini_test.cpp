// The ini reader and the lookups over the current, local and global ini files,
// on small ini files written by the tests.
#include "core/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/fixture.h"

namespace {

// Gives each test the same start: the three ini names and the program name are process-wide
// globals, so they are emptied before the test, where a name left by an earlier one would change
// the lookups, and again after it. The ini files themselves go into the test's own directory.
class Ini : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    gCurIniName[0] = gLclIniName[0] = gGblIniName[0] = gPrgName[0] = 0;
  }
  void TearDown() override {
    gCurIniName[0] = gLclIniName[0] = gGblIniName[0] = gPrgName[0] = 0;
    LibTest::TearDown();
  }
  std::string File(const std::string& name, const std::string& text) {
    std::string p = dir / name;
    // Binary mode keeps the text byte for byte, CR and NUL included. The stream is a temporary, so
    // it is flushed and closed at the end of this statement, before a reader opens the path.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // The value of (section, key) in the file, "<default>" when not found.
  static std::string Get(const std::string& file, const char* section, const char* key,
                         uint32_t size = 200) {
    // Larger than any size the tests pass; size, not the buffer, is the room the lookup is told
    // about, so a small one exercises the cut.
    char out[5000];
    uint32_t n = GetQorProfileString(section, key, "<default>", out, size, file.c_str());
    EXPECT_EQ(n, strlen(out));
    return std::string(out, n);
  }
  // A list result: the names with their NULs.
  static std::string List(const std::string& file, const char* section, uint32_t size = 200) {
    char out[600];
    // The fill makes a missing end mark visible: the count takes in each name's NUL but not the
    // one that closes the list. For keys k1 and k2 the count is 6 and out[6] must be 0.
    memset(out, 'Z', sizeof out);
    uint32_t n = GetQorProfileString(section, nullptr, "", out, size, file.c_str());
    if (n > 0) {
      EXPECT_EQ(out[n], 0);
    }
    return std::string(out, n);
  }
};

}  // namespace

// Section and key names match in any case, and blanks around the section name, before '=' and
// around the value are dropped, while blanks leading a line belong to the key. The first of two
// equal keys wins, a second section of the same name is not searched, and "[broken" ends the
// section before it although it has no ']'.
TEST_F(Ini, KeyLookupTable) {
  std::string f = File("a.ini",
                       "; comment\n"
                       "[ Environment ]\n"
                       "qor_path = /a:/b\n"
                       "  lead = x\n"
                       "tabs\t=\t v w \t\n"
                       "empty=\n"
                       "eq=a=b\n"
                       "dup=first\n"
                       "dup=second\n"
                       "no equals sign\n"
                       "[Other]\r\n"
                       "key=other\r\n"
                       "[broken\n"
                       "after=broken\n"
                       "[environment]\n"
                       "late=never\n"
                       "[Last]\n"
                       "tail=no newline");
  struct Case {
    const char* section;
    const char* key;
    std::string want;
  } cases[] = {
      {"environment", "QOR_PATH", "/a:/b"},
      {"ENVIRONMENT", "qor_path", "/a:/b"},
      {"environment", "lead", "<default>"},
      {"environment", "  lead", "x"},
      {"environment", "tabs", "v w"},
      {"environment", "empty", ""},
      {"environment", "eq", "a=b"},
      {"environment", "dup", "first"},
      {"environment", "late", "<default>"},
      {"other", "key", "other"},
      {"other", "after", "<default>"},
      {"last", "tail", "no newline"},
      {"missing", "key", "<default>"},
      {"environment", "missing", "<default>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(f, c.section, c.key), c.want) << c.section << "/" << c.key;
  // Cut to the room given.
  EXPECT_EQ(Get(f, "environment", "qor_path", 4), "/a:");
  // The default is cut like a value: room for 4 gives three characters and the NUL.
  EXPECT_EQ(Get(f, "missing", "qor_path", 4), "<de");
}

TEST_F(Ini, MissingAndEmptyFiles) {
  EXPECT_EQ(Get(dir / "none.ini", "environment", "k"), "<default>");
  EXPECT_EQ(Get("", "environment", "k"), "<default>");
  std::string empty = File("empty.ini", "");
  EXPECT_EQ(Get(empty, "environment", "k"), "<default>");
  // Being present takes more than an existing file: it needs a section line, as the next two files
  // show.
  EXPECT_FALSE(zad::IniPresent(empty.c_str()));
  std::string noSection = File("nosec.ini", "k=v\n");
  EXPECT_FALSE(zad::IniPresent(noSection.c_str()));
  EXPECT_EQ(Get(noSection, "environment", "k"), "<default>");
  EXPECT_TRUE(zad::IniPresent(File("one.ini", "[s]\n").c_str()));
  // Filled beforehand, so the empty string below proves that a null default still writes the
  // terminator.
  char out[4] = "zz";
  EXPECT_EQ(GetQorProfileString("s", "k", nullptr, out, sizeof out, empty.c_str()), 0u);
  EXPECT_STREQ(out, "");
}

TEST_F(Ini, LongLinesComeInPiecesOf900) {
  // A 1000-byte line is a line of 900 bytes and a line of 100.
  std::string first = "a=" + std::string(898, 'v');
  // No newline goes between first and rest, so they form one line of 900 + 100 bytes. The second
  // piece is parsed as a line of its own, which is why key b is found.
  std::string rest = "b=" + std::string(98, 'w');
  // A line of exactly 900 bytes is one line.
  std::string exact = "c=" + std::string(898, 'x');
  std::string f = File("long.ini", "[s]\n" + first + rest + "\n" + exact + "\nd=1\n");
  EXPECT_EQ(Get(f, "s", "a", 1000), std::string(898, 'v'));
  EXPECT_EQ(Get(f, "s", "b", 1000), std::string(98, 'w'));
  EXPECT_EQ(Get(f, "s", "c", 1000), std::string(898, 'x'));
  EXPECT_EQ(Get(f, "s", "d"), "1");
  EXPECT_EQ(List(f, "s"), std::string("a\0b\0c\0d\0", 8));

  // Line pieces straight from the reader.
  IniReader r;
  ASSERT_TRUE(IniOpen(&r, f.c_str()));
  // Lengths leave out the newline: "[s]" is 3. The newline after exactly 900 bytes yields no empty
  // piece, and -1 marks the end of the file.
  EXPECT_EQ(IniReadLine(&r), 3);
  EXPECT_EQ(IniReadLine(&r), 900);
  EXPECT_EQ(IniReadLine(&r), 100);
  EXPECT_EQ(IniReadLine(&r), 900);
  EXPECT_EQ(IniReadLine(&r), 3);
  EXPECT_EQ(IniReadLine(&r), -1);
  IniClose(&r);
}

TEST_F(Ini, BinaryBytesNeverBreakTheReader) {
  static const char kBin[] = "[s]\nk\0hidden=1\n\xff\xfe=\x01\x02\nok=yes\n[\0x]\nz=1\n";
  // The explicit length keeps the embedded NULs, at which a plain C string would stop, and drops
  // only the literal's own terminator.
  std::string bin(kBin, sizeof kBin - 1);
  std::string f = File("bin.ini", bin);
  EXPECT_EQ(Get(f, "s", "ok"), "yes");
  EXPECT_EQ(Get(f, "s", "k"), "<default>");
  EXPECT_EQ(Get(f, "s", "\xff\xfe"), "\x01\x02");
  // Random bytes: every lookup ends with a result in bounds.
  std::string noise;
  // A fixed seed gives the same noise on each run, so a failure can be repeated; the unsigned
  // arithmetic wraps by definition.
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    uint8_t c = static_cast<uint8_t>(x >> 16);
    // The first matching test decides: 35 becomes a newline, not '=', and 65 becomes ']'. Zero is
    // divisible by 7, so the noise holds no NUL.
    noise += static_cast<char>(c % 7 == 0 ? '\n' : c % 11 == 0 ? '[' : c % 13 == 0 ? ']' : c % 5 == 0 ? '=' : c);
  }
  std::string g = File("noise.ini", noise);
  char out[64];
  for (const char* sec : {"s", "", "environment"}) {
    uint32_t n = GetQorProfileString(sec, "k", "d", out, sizeof out, g.c_str());
    EXPECT_LT(n, sizeof out);
    n = GetQorProfileString(sec, nullptr, "d", out, sizeof out, g.c_str());
    EXPECT_LE(n, sizeof out - 1);
  }
  uint32_t n = GetQorProfileString(nullptr, nullptr, "d", out, sizeof out, g.c_str());
  EXPECT_LE(n, sizeof out - 1);
  EXPECT_EQ(out[n], 0);
}

TEST_F(Ini, SectionAndKeyLists) {
  std::string f = File("l.ini", "[a]\nk1=1\nk2 = 2\n[ b ]\n[c]\nx=\n");
  EXPECT_EQ(List(f, nullptr), std::string("a\0b\0c\0", 6));
  EXPECT_EQ(List(f, "a"), std::string("k1\0k2\0", 6));
  // An empty section gives the same empty list as a missing one.
  EXPECT_EQ(List(f, "B"), "");
  EXPECT_EQ(List(f, "c"), std::string("x\0", 2));
  EXPECT_EQ(List(f, "missing"), "");
  // Copying stops while 3 or fewer bytes of room remain.
  EXPECT_EQ(List(f, nullptr, 6), std::string("a\0b\0", 4));
  // With room for 6, "a" leaves 4 bytes and "b" still fits, then 2 remain and "c" is dropped. Room
  // for 3 is already too little for the first name.
  EXPECT_EQ(List(f, nullptr, 3), "");
  char out[8];
  EXPECT_EQ(GetQorProfileString(nullptr, nullptr, "dflt", out, sizeof out,
                                (dir / "none.ini").c_str()),
            4u);
  EXPECT_STREQ(out, "dflt");
}

TEST_F(Ini, WinEnvOrder) {
  std::string cur = File("cur.ini", "[environment]\nA=cur\nE=\n");
  std::string lcl = File("lcl.ini", "[Environment]\nA=lcl\nB=lcl\n");
  std::string gbl = File("gbl.ini", "[environment]\nC=gbl\n[other]\nD=other\n");
  strcpy(gCurIniName, cur.c_str());
  strcpy(gLclIniName, lcl.c_str());
  strcpy(gGblIniName, gbl.c_str());
  setenv("ZADTEST_E", "process", 1);
  // A is set in the current file, the local file and the process, so its case proves the whole
  // order: current, local, global, then process. D stays null because only the environment section
  // is searched by default.
  setenv("A", "process", 1);
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"A", "cur"}, {"B", "lcl"}, {"C", "gbl"}, {"D", nullptr}, {"ZADTEST_E", "process"},
      {"ZADTEST_NONE", nullptr},
  };
  for (const auto& c : cases) {
    char* v = GetWinEnv(c.name);
    EXPECT_EQ(v ? std::string(v) : "<null>", c.want ? c.want : "<null>") << c.name;
  }
  char* v = GetWinEnvBySection("D", "other");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "other");
  // An empty value in the ini file passes on to the process environment.
  setenv("E", "fromenv", 1);
  v = GetWinEnv("E");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "fromenv");
  // The variables belong to the whole process and would reach later tests.
  unsetenv("E");
  unsetenv("A");
  unsetenv("ZADTEST_E");
}

// Text before ';' names the section, and without it the environment section is used. A key in the
// named section wins over the same key in environment, which serves as the fallback when the
// section does not exist.
TEST_F(Ini, RunIni) {
  strcpy(gCurIniName, File("run.ini", "[environment]\nkey=env\nsect=envsect\n[sect]\nkey=sect\n")
                          .c_str());
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"key", "env"},
      {"sect;key", "sect"},
      {"sect;missing", nullptr},
      {"nosect;key", "env"},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    char* v = GetRunIni(c.text);
    EXPECT_EQ(v ? std::string(v) : "<null>", c.want ? c.want : "<null>") << c.text;
  }
}

TEST_F(Ini, ChoosingTheIniFiles) {
  // The working directory, HOME and PATH are process-wide, so they are saved here and put back at
  // the end.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  const char* home = getenv("HOME");
  std::string oldHome = home ? home : "";
  mkdir((dir / "home").c_str(), 0777);
  mkdir((dir / "work").c_str(), 0777);
  mkdir((dir / "bin").c_str(), 0777);
  File("work/qor.ini", "[environment]\n");
  File("home/qor.ini", "[environment]\n");
  File("bin/qor.ini", "[environment]\n");
  File("bin/prog", "");
  File("work/app.ini", "[x]\n");
  File("work/cfg.ini", "[x]\n");
  ASSERT_EQ(chdir((dir / "work").c_str()), 0);
  setenv("HOME", (dir / "home").c_str(), 1);

  strcpy(gPrgName, (dir / "bin/prog").c_str());
  // A null name stands for qor.ini, looked for in the working directory, in HOME and beside the
  // program, which fill the current, local and global names in that order.
  SetWinIni(nullptr);
  EXPECT_EQ(std::string(gCurIniName), dir / "work/qor.ini");
  EXPECT_EQ(std::string(gLclIniName), dir / "home/qor.ini");
  EXPECT_EQ(std::string(gGblIniName), dir / "bin/qor.ini");

  // A name with a '/' becomes the current file alone; ".ini" is added when
  // the last component has no dot.
  SetWinIni((dir / "work/cfg").c_str());
  EXPECT_EQ(std::string(gCurIniName), dir / "work/cfg.ini");
  EXPECT_EQ(gLclIniName[0], 0);
  EXPECT_EQ(gGblIniName[0], 0);

  // Files that are not present are cleared; a relative program is found
  // along PATH.
  strcpy(gPrgName, "prog");
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // The '/' joins before the '+', so this is "/nonexistent:" and the bin directory; the search has
  // to pass an entry that does not exist.
  setenv("PATH", ("/nonexistent:" + dir / "bin").c_str(), 1);
  SetWinIni("app");
  EXPECT_EQ(std::string(gCurIniName), dir / "work/app.ini");
  EXPECT_EQ(gLclIniName[0], 0);
  EXPECT_EQ(gGblIniName[0], 0);
  SetWinIni("qor");
  EXPECT_EQ(std::string(gGblIniName), dir / "bin/qor.ini");
  // A program name with a '/' is taken from the working directory, not along PATH, and the ".."
  // stays in the result.
  strcpy(gPrgName, "../bin/prog");
  SetWinIni(nullptr);
  EXPECT_EQ(std::string(gGblIniName), dir / "work/../bin/qor.ini");
  unsetenv("HOME");
  // The local name was filled by the call before, so this shows that it is cleared when HOME is
  // unset.
  SetWinIni(nullptr);
  EXPECT_EQ(gLclIniName[0], 0);

  setenv("PATH", oldPath.c_str(), 1);
  if (!oldHome.empty()) setenv("HOME", oldHome.c_str(), 1);
  ASSERT_EQ(chdir(old), 0);
}
