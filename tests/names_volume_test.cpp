// Portable names with volumes and extension slashes, and the utilities'
// variable lookup that finds the volumes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/names.h"
#include "testing/fixture.h"
#include "tests/names_env.h"
#include "util/support.h"

namespace {

// Each test runs inside its own directory, with books as a real subdirectory, because the
// conversion depends on what exists on disk: books/dat keeps its slash while acct/dat becomes
// acct.dat. Variables come from zadtest::EnvTable(), which the tests fill themselves.
class Volumes : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    zadtest::UseEnvTable(g());
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    mkdir("books", 0777);
  }
  void TearDown() override {
    zad::CmdSetEnvSource(nullptr, nullptr);
    // Runs before LibTest::TearDown, while g() can still be used; a test that set an internal
    // current directory must not leave it behind.
    if (g()->internalCwd) FhSetQorCurDir(nullptr, 0);
    EXPECT_EQ(chdir(old_), 0);
    LibTest::TearDown();
  }
  char old_[4096];
};

}  // namespace

TEST_F(Volumes, ConversionTable) {
  struct Case {
    // The lookup tries QORVOL_, then QOR_, then DEZIZ_ in front of the upper-cased volume, so
    // DATA, data and Data find the same variable. A slash joins value and file unless the value
    // ends in a slash or colon: /q/ gives /q/f and c: gives c:f.
    std::map<std::string, std::string> env;
    std::string name;
    // size is the limit given to the call, not the size of buf. The length must stay below it:
    // /vvvvvvvvv/ledger.txt has 21 characters, so 22 succeeds and 21 fails.
    uint32_t size, flags;
    uint32_t result;  // ~0u: the length of want
    // Checked on failure too: the call then returns 0 but leaves the converted file part without
    // its volume, as in ledger.txt.
    std::string want;
  } cases[] = {
      {{}, "acct/dat", 500, 0, ~0u, "acct.dat"},
      {{}, "books/dat", 500, 0, ~0u, "books/dat"},
      {{}, "a/b/c", 500, 0, ~0u, "a/b/c"},
      {{}, "a.b", 500, 0, ~0u, "a.b"},
      {{}, "file.x/y", 500, 0, ~0u, "file.x.y"},
      {{}, "/abs", 500, 0, ~0u, "/abs"},
      {{}, "x:VOL", 500, 0, ~0u, "x:VOL"},
      {{}, "f/x|srv:1", 500, 0, ~0u, "f/x|srv:1"},
      {{}, "acct/dat", 500, 0x80, 8u | 0x80000000u, "acct/dat"},
      {{}, "", 500, 0x80, 0, ""},
      {{{"QORVOL_DATA", "/v"}}, "ledger/txt:DATA", 500, 0, ~0u, "/v/ledger.txt"},
      {{{"QORVOL_DATA", "/v"}, {"QOR_DATA", "/q"}}, "ledger/txt:data", 500, 0, ~0u,
       "/v/ledger.txt"},
      {{{"QOR_DATA", "/q/"}, {"DEZIZ_DATA", "/d"}}, "f:Data", 500, 0, ~0u, "/q/f"},
      {{{"DEZIZ_DATA", "c:"}}, "f:DATA", 500, 0, ~0u, "c:f"},
      // The file part of a volume name: its last slash becomes the separator.
      {{{"QORVOL_V", "/v"}}, "a.b/c:V", 500, 0, ~0u, "/v/a.b.c"},
      {{{"QORVOL_V", "/v"}}, "books/c:V", 500, 0x80, ~0u, "/v/books.c"},
      // Results that reach the size fail.
      {{{"QORVOL_V", "/vvvvvvvvv"}}, "ledger/txt:V", 22, 0, ~0u, "/vvvvvvvvv/ledger.txt"},
      {{{"QORVOL_V", "/vvvvvvvvv"}}, "ledger/txt:V", 21, 0, 0, "ledger.txt"},
      {{{"QORVOL_V", std::string(30, 'v')}}, "f:V", 30, 0, 0, "f"},
      {{{"QORVOL_V", std::string(29, 'v')}}, "f:V", 30, 0, 0, "f"},
  };
  for (const auto& c : cases) {
    // Replaces the whole table, so no variable of the preceding row is left.
    zadtest::EnvTable() = c.env;
    char buf[1000];
    strcpy(buf, c.name.c_str());
    uint32_t r = Dpt2VorFormatUtil(buf, c.size, '.', c.flags);
    uint32_t want = c.result == ~0u ? static_cast<uint32_t>(c.want.size()) : c.result;
    EXPECT_EQ(r, want) << c.name << " size " << c.size;
    EXPECT_EQ(std::string(buf), c.want) << c.name << " size " << c.size;
  }
}

TEST_F(Volumes, DirectoryTestInInternalCurrentDirectory) {
  // With an internal current directory, the text before the slash is looked
  // for there, not in the process's working directory.
  mkdir("sub", 0777);
  // shelf exists only below sub and books only below the process's directory, so a lookup in the
  // wrong one would swap the two results.
  mkdir("sub/shelf", 0777);
  std::string sub = dir / "sub";
  FhSetQorCurDir(sub.c_str(), static_cast<uint32_t>(sub.size()));
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"shelf/dat", "shelf/dat"},
      {"books/dat", "books.dat"},
  };
  for (const auto& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    EXPECT_EQ(Dpt2VorFormatUtil(buf, 64, '.', 0), strlen(c.in)) << c.in;
    EXPECT_STREQ(buf, c.out);
  }
}

TEST_F(Volumes, OtherSeparator) {
  char buf[64] = "acct/dat";
  EXPECT_EQ(Dpt2VorFormatUtil(buf, 64, '_', 0), 8u);
  EXPECT_STREQ(buf, "acct_dat");
  strcpy(buf, "ac.ct/dat");
  EXPECT_EQ(Dpt2VorFormatUtil(buf, 64, '_', 0), 9u);
  EXPECT_STREQ(buf, "ac.ct_dat");
  // The text after the slash already holds the separator, so the slash stays.
  strcpy(buf, "a/b_c");
  Dpt2VorFormatUtil(buf, 64, '_', 0);
  EXPECT_STREQ(buf, "a/b_c");
}

TEST_F(Volumes, CmdGetEnvOrder) {
  std::ofstream("u.ini") << "[environment]\nA=ini\nE=\nV=ini\n";
  // static because the source stays registered after the body returns, until TearDown clears it.
  static char value[4097];
  zadtest::EnvTable() = {{"A", "host"}, {"B", "host"}, {"E", "host"}};
  setenv("ZADTEST_C", "process", 1);
  // Without an ini file of the run: host lookup, then the process.
  EXPECT_STREQ(CmdGetEnv("A"), "host");
  EXPECT_STREQ(CmdGetEnv("ZADTEST_C"), "process");
  EXPECT_EQ(CmdGetEnv("ZADTEST_NONE"), nullptr);

  std::string ini = dir / "u.ini";
  zad::CmdSetEnvSource(ini.c_str(), value);
  EXPECT_STREQ(CmdGetEnv("A"), "ini");
  EXPECT_STREQ(CmdGetEnv("B"), "host");
  // Present but empty in the ini file: passed on.
  EXPECT_STREQ(CmdGetEnv("E"), "host");
  EXPECT_STREQ(CmdGetEnv("ZADTEST_C"), "process");

  // A relative ini name is taken from the internal current directory.
  zad::CmdSetEnvSource("u.ini", value);
  // Moves the process away from u.ini, so the relative name can be found only through the internal
  // current directory set below.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(CmdGetEnv("V"), nullptr);
  FhSetQorCurDir(dir.path().c_str(), static_cast<uint32_t>(dir.path().size()));
  EXPECT_STREQ(CmdGetEnv("V"), "ini");
  unsetenv("ZADTEST_C");
}

TEST_F(Volumes, UtilityIniLookup) {
  std::ofstream("p.ini") << "[s]\nk = v\n[t]\n";
  char out[16];
  std::string ini = dir / "p.ini";
  EXPECT_EQ(GetQorProfileStringUtil("s", "k", "d", out, sizeof out, ini.c_str()), 1u);
  EXPECT_STREQ(out, "v");
  EXPECT_EQ(GetQorProfileStringUtil("s", "x", "dflt", out, sizeof out, ini.c_str()), 4u);
  EXPECT_STREQ(out, "dflt");
  // Without section and key the call lists the section names, each ended by a NUL, and a further
  // NUL ends the list. The 4 counts s, t and their own NULs but not the last one.
  EXPECT_EQ(GetQorProfileStringUtil(nullptr, nullptr, "", out, sizeof out, ini.c_str()), 4u);
  EXPECT_EQ(std::string(out, 5), std::string("s\0t\0\0", 5));
  EXPECT_EQ(GetQorProfileStringUtil("s", "k", "dflt", out, sizeof out, "none.ini"), 4u);
  EXPECT_EQ(GetQorProfileStringUtil("s", "k", "dflt", out, 3, ini.c_str()), 1u);
  std::string longName(600, 'n');
  EXPECT_EQ(GetQorProfileStringUtil("s", "k", "dflt", out, sizeof out, longName.c_str()), 4u);
}
