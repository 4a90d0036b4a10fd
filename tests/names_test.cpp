// File names: macros, default extensions, the parser, dot steps, names in
// command texts, the search path and the name utilities.
#include "core/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/host.h"
#include "testing/fixture.h"
#include "tests/names_env.h"

namespace {

// Every test starts with an empty environment table and a dot as extension separator, so a lookup
// finds just what the test itself put in.
class Names : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    zadtest::UseEnvTable(g());
    u()->extSeparator = '.';
  }
  void TearDown() override {
    // An internal directory left by one test would be prefixed to relative names in the next. A
    // null directory drops it, and that has to happen while the library state still exists, before
    // the base teardown.
    if (g()->internalCwd) FhSetQorCurDir(nullptr, 0);
    LibTest::TearDown();
  }
  std::map<std::string, std::string>& env() { return zadtest::EnvTable(); }
};

// Runs the parser on a C string and turns its result 0 into "<fail>". Otherwise the result must be
// the length of the name plus one, for the terminator. The size is only the limit told to the
// parser; the real buffer is larger.
std::string Parse(const std::string& name, const char* ext, uint8_t flags = kParseText,
                  uint32_t size = 600) {
  char out[1200];
  // The buffer holds no zero byte beforehand, so a terminator found by strlen was written by the
  // parser.
  memset(out, 'Z', sizeof out);
  uint32_t r = FhParseFN(name.c_str(), ext, flags, out, size);
  if (r == 0) return "<fail>";
  EXPECT_EQ(r, strlen(out) + 1) << name;
  return out;
}

// Changes the working directory for one test and back.
class InDir {
 public:
  explicit InDir(const std::string& d) {
    if (getcwd(old_, sizeof old_) == nullptr) old_[0] = 0;
    EXPECT_EQ(chdir(d.c_str()), 0);
  }
  // Going back in the destructor also covers a test that returns early. If the old directory could
  // not be read, old_ is empty and the directory stays changed.
  ~InDir() {
    if (old_[0]) {
      EXPECT_EQ(chdir(old_), 0);
    }
  }

 private:
  char old_[4096];
};

void Touch(const std::string& p, const std::string& data = "x") {
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace

// The name after the dollar sign is looked up with the prefix QORENV_ first and then bare; if
// neither is found the text stays as it is. Trailing blanks go from both the name and the value.
// The longest result is 499 characters: 493 plus the 6 of "/x.txt" passes, 494 plus 6 is refused.
TEST_F(Names, MacroExpansion) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string name;
    std::string want;  // "<null>" for a refused name
  } cases[] = {
      {{{"QORENV_DATA", "/srv/d"}}, "$DATA/x.txt", "/srv/d/x.txt"},
      {{{"DATA", "/alt"}}, "$DATA/x.txt", "/alt/x.txt"},
      {{{"QORENV_DATA", "/srv/d"}, {"DATA", "/alt"}}, "$DATA/x.txt", "/srv/d/x.txt"},
      {{}, "$DATA/x.txt", "$DATA/x.txt"},
      {{{"QORENV_DATA", "/srv/d"}}, "$DATA", "/srv/d"},
      {{{"QORENV_DATA", "/srv/d"}}, "$DATA   ", "/srv/d"},
      {{{"QORENV_DATA", "/srv/d   "}}, "$DATA", "/srv/d"},
      {{{"QORENV_DATA", "/srv/d"}}, "$DATA/a/b", "/srv/d/a/b"},
      {{}, "plain.txt   ", "plain.txt"},
      {{}, "   ", "<null>"},
      {{}, "", "<null>"},
      {{{"QORENV_BIG", std::string(494, 'v')}}, "$BIG/x.txt", "<null>"},
      {{{"QORENV_BIG", std::string(493, 'v')}}, "$BIG/x.txt",
       std::string(493, 'v') + "/x.txt"},
  };
  for (const auto& c : cases) {
    // Assigning the whole map also removes the variables of the previous case.
    env() = c.env;
    char name[600], out[kNameMax];
    strcpy(name, c.name.c_str());
    char* r = MacroFN(name, out);
    EXPECT_EQ(r ? std::string(r) : "<null>", c.want) << c.name;
    // Without a macro the result is the caller's own buffer, trimmed in place, and not out. A
    // caller must therefore use the returned pointer.
    if (r && c.name[0] != '$') {
      EXPECT_EQ(r, name);
    }
  }
}

// Only a dot in the last component counts as an extension, so "dir.v/file" still gets one. A bare
// final dot counts too, and is removed when extStrip is set. Names under /dev are left alone only
// if the device argument is nonzero.
TEST_F(Names, CheckExtTable) {
  struct Case {
    const char* name;
    uint32_t device;
    uint8_t strip;
    const char* want;
  } cases[] = {
      {"dir.v/file", 1, 0, "dir.v/file.txt"},
      {"/dev/tty", 1, 0, "/dev/tty"},
      {"/dev/tty", 0, 0, "/dev/tty.txt"},
      {"file.dat", 1, 0, "file.dat"},
      {"file.", 1, 1, "file"},
      {"file.", 1, 0, "file."},
      {"a.b/c.d", 1, 0, "a.b/c.d"},
  };
  for (const auto& c : cases) {
    u()->extStrip = c.strip;
    char buf[64];
    strcpy(buf, c.name);
    uint32_t n = CheckExt(buf, static_cast<uint32_t>(strlen(buf)), "txt", c.device);
    EXPECT_EQ(std::string(buf, n), c.want) << c.name;
    EXPECT_EQ(strlen(buf), n) << c.name;
  }
  // An empty name stays empty; it does not become ".txt".
  char empty[8] = "";
  EXPECT_EQ(CheckExt(empty, 0, "txt", 1), 0u);
}

// A single slash turns into the extension dot unless the part before it is an existing directory:
// "ledger/txt" gives "ledger.txt", while "books/txt" keeps its slash and gets ".dat". A suffix
// such as ":DATA" is replaced by the directory in QORVOL_DATA, whatever the case of its letters.
// The limit of 499 characters includes the default extension: 495 plus 4 passes, 496 plus 4 fails.
TEST_F(Names, ParseTable) {
  // The directory check on "books" uses a relative name, so the working directory must be the one
  // in which it is created.
  InDir in(dir.path());
  mkdir((dir / "books").c_str(), 0777);
  env()["QORENV_DATA"] = "/srv/d";
  env()["QORENV_MIXED"] = "/Srv/Mixed";
  env()["QORVOL_DATA"] = "/vol/data";
  struct Case {
    std::string name;
    const char* ext;
    uint8_t lower;
    std::string want;
  } cases[] = {
      {"name", "txt", 0, "name.txt"},
      {"name.dat", "txt", 0, "name.dat"},
      {"name", nullptr, 0, "name"},
      {"Data.TXT", "txt", 1, "data.txt"},
      {"Data.TXT", "txt", 2, "Data.TXT"},
      {"name\x01junk", "txt", 0, "name.txt"},
      {"$DATA/x", "txt", 0, "/srv/d/x.txt"},
      // The option lower-cases the whole name, the macro's directory too.
      {"$MIXED/Sub/X.TXT", "txt", 1, "/srv/mixed/sub/x.txt"},
      {"$MIXED/Sub/X.TXT", "txt", 0, "/Srv/Mixed/Sub/X.TXT"},
      {"$NONE/x", "txt", 0, "$NONE.x"},
      {"ledger/txt", "dat", 0, "ledger.txt"},
      {"books/txt", "dat", 0, "books/txt.dat"},
      {"a/b/c", "dat", 0, "a/b/c.dat"},
      {"ledger/txt:DATA", "dat", 0, "/vol/data/ledger.txt"},
      {"ledger/txt:data", nullptr, 0, "/vol/data/ledger.txt"},
      {"x:VOL", nullptr, 0, "x:VOL"},
      {std::string(499, 'n'), nullptr, 0, std::string(499, 'n')},
      {std::string(500, 'n'), nullptr, 0, "<fail>"},
      {std::string(496, 'n'), "txt", 0, "<fail>"},
      {std::string(495, 'n'), "txt", 0, std::string(495, 'n') + ".txt"},
      {"", "txt", 0, "<fail>"},
      {"   ", "txt", 0, "<fail>"},
  };
  for (const auto& c : cases) {
    u()->lowerCaseNames = c.lower;
    EXPECT_EQ(Parse(c.name, c.ext), c.want) << c.name;
  }
}

TEST_F(Names, ParseExtensionSwitches) {
  // Bit 7 of the flags drops the default extension, with the conversion on
  // as well as off.
  EXPECT_EQ(Parse("name", "txt", kParseText | kParseNoDefaultExt), "name");
  // Set after the first call, so that the same flags are tried in both states. It stays on for the
  // remaining calls.
  g()->options |= kOptNoNameConv;
  EXPECT_EQ(Parse("name", "txt", kParseText | kParseNoDefaultExt), "name");
  EXPECT_EQ(Parse("name", "txt"), "name.txt");
  // Without the conversion a slash stays a slash.
  EXPECT_EQ(Parse("ledger/txt", "dat"), "ledger/txt.dat");
}

// The default extension goes before the SQL marker, and blanks in front of the marker are dropped.
// The output size must include the terminator: "cust.txt@sql:tbl" has 16 characters, so 17 bytes
// suffice and 16 fail.
TEST_F(Names, ParseSqlPartAndOutSize) {
  testhost::SetSqlMarker("@sql");
  EXPECT_EQ(Parse("cust  @sql:tbl", "txt"), "cust.txt@sql:tbl");
  EXPECT_EQ(Parse("cust.txt", "txt", kParseText, 9), "cust.txt");
  EXPECT_EQ(Parse("cust.txt", "txt", kParseText, 8), "<fail>");
  EXPECT_EQ(Parse("cust@sql:tbl", "txt", kParseText, 17), "cust.txt@sql:tbl");
  EXPECT_EQ(Parse("cust@sql:tbl", "txt", kParseText, 16), "<fail>");
}

// Both start and length act as positions counted from 1, with length the last one taken: 3 and 10
// select "data.txt" out of "abdata.txtzz". A zero start or an end before the start is refused.
TEST_F(Names, ParseHostString) {
  struct {
    HostStringVar h;
    char more[64];
  } v{};
  v.h.type = ' ';
  v.h.capacity = 40;
  strcpy(v.h.text, "abdata.txtzz");
  struct Case {
    uint32_t start, length;
    std::string want;
  } cases[] = {
      {3, 10, "data.txt"},
      {1, 6, "abdata.dat"},
      {0, 0, "<fail>"},
      {5, 4, "<fail>"},
  };
  for (const auto& c : cases) {
    v.h.start = c.start;
    v.h.length = c.length;
    char out[100];
    // Without kParseText in the flags the first argument is read as a HostStringVar, not as a C
    // string.
    uint32_t r = FhParseFN(&v.h, "dat", 0, out, sizeof out);
    EXPECT_EQ(r ? std::string(out) : "<fail>", c.want) << c.start << "," << c.length;
  }
}

// Two dots remove one preceding component and three dots remove two, so "/a/b/.../c" becomes "/c".
// Stepping above the root, or back over a leading "..", gives -1, and the buffer is then not
// compared. Components that merely begin with dots are ordinary names.
TEST_F(Names, SqueezeTable) {
  struct Case {
    const char* in;
    int32_t result;
    const char* out;
  } cases[] = {
      {"/a/b/../c", 0, "/a/c"},
      {"/a/./b", 0, "/a/b"},
      {"/a/b/.../c", 0, "/c"},
      {"/../x", -1, nullptr},
      {"/a/../..", -1, nullptr},
      {"/a/b/.", 0, "/a/b"},
      {"/a/..x/b", 0, "/a/..x/b"},
      {"/a/.hidden", 0, "/a/.hidden"},
      {"./a/./b", 0, "./a/b"},
      {"a/../b", 0, "b"},
      {"../x/../y", 0, "../y"},
      {"../x/../../y", -1, nullptr},
      {"/a/b/..", 0, "/a"},
      {"/.", 0, "/"},
      {"plain", 0, "plain"},
  };
  for (const auto& c : cases) {
    char buf[64];
    strcpy(buf, c.in);
    EXPECT_EQ(FhSqueezeCommand(buf), c.result) << c.in;
    if (c.out) {
      EXPECT_STREQ(buf, c.out) << c.in;
    }
  }
}

// The result counts the characters consumed, not those stored: two blanks and the nine of "my
// file" with its quotes make 11. Quotes are accepted only in strict mode, where adjoining quoted
// pieces are joined. A bad name gives -1 and an empty output; an output too small for name and
// terminator gives -2.
TEST_F(Names, ParseFNameTable) {
  struct Case {
    const char* text;
    uint32_t strict;
    uint32_t outSize;
    int32_t result;
    const char* out;
  } cases[] = {
      {"  \"my file\" rest", 0, 64, -1, ""},
      {"  \"my file\" rest", 1, 64, 11, "my file"},
      {"abc def", 0, 64, 3, "abc"},
      {"\"a\"\"b\" x", 1, 64, 6, "ab"},
      {"\"open", 1, 64, -1, ""},
      {"   ", 1, 64, -1, ""},
      {"name;x", 1, 64, 4, "name"},
      {"name;x", 0, 64, 4, "name"},
      {"a+b", 1, 64, 3, "a+b"},
      {"a+b", 0, 64, 1, "a"},
      {"\"a<b\"", 1, 64, -1, ""},
      {"abcdef", 1, 4, -2, nullptr},
      {"abc", 1, 4, 3, "abc"},
  };
  for (const auto& c : cases) {
    char out[64];
    int32_t r = FhParseFName(c.text, out, static_cast<uint32_t>(strlen(c.text)), c.outSize,
                             c.strict);
    EXPECT_EQ(r, c.result) << c.text << " strict " << c.strict;
    if (c.out) {
      EXPECT_STREQ(out, c.out) << c.text;
    }
  }
  // The old content shows that a text of length 0 still clears the output.
  char out[4] = "zz";
  EXPECT_EQ(FhParseFName("abc", out, 0, 4, 1), 0);
  EXPECT_STREQ(out, "");
}

// Blanks around an element and empty elements are removed in place, while blanks inside a
// directory name stay. This matters to FhPathOpen, whose search ends at an empty element between
// two directories.
TEST_F(Names, SearchPathNormalizeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" /a : /b :: /c : ", "/a:/b:/c"},
      {":/a:", "/a"},
      {"/my dir:/b", "/my dir:/b"},
      {"::", ""},
      {"/a", "/a"},
  };
  for (const auto& c : cases) {
    char path[64];
    strcpy(path, c.in);
    u()->searchPath = path;
    SearchPathNormalize();
    EXPECT_STREQ(path, c.out) << c.in;
  }
  // The last path was a local array of the loop, so the pointer must not stay set.
  u()->searchPath = nullptr;
}

// The result is 1 only if the directory was put in front. Absolute names and names that would not
// fit come back unchanged with 0. "/work/d/x.txt" takes 14 bytes with its terminator, yet the size
// must be at least 15.
TEST_F(Names, CurrentDirectoryPrefix) {
  char buf[64] = "x.txt";
  EXPECT_EQ(FhInsertQorCurDir(buf, sizeof buf), 0u);
  FhSetQorCurDir("/work/d", 7);
  ASSERT_NE(g()->internalCwd, nullptr);
  EXPECT_GT(g()->internalCwdCap, 7u);
  struct Case {
    const char* in;
    uint32_t size;
    uint32_t result;
    const char* out;
  } cases[] = {
      {"x.txt", 64, 1, "/work/d/x.txt"},
      {"./x.txt", 64, 1, "/work/d/./x.txt"},
      {"/abs/x.txt", 64, 0, "/abs/x.txt"},
      {"x.txt", 15, 1, "/work/d/x.txt"},
      {"x.txt", 14, 0, "x.txt"},
  };
  for (const auto& c : cases) {
    strcpy(buf, c.in);
    EXPECT_EQ(FhInsertQorCurDir(buf, c.size), c.result) << c.in << " " << c.size;
    EXPECT_STREQ(buf, c.out);
  }
  // A directory that already ends in a slash gets no second one.
  FhSetQorCurDir("/w/", 3);
  strcpy(buf, "x");
  EXPECT_EQ(FhInsertQorCurDir(buf, sizeof buf), 1u);
  EXPECT_STREQ(buf, "/w/x");
  // A longer directory than the capacity replaces the allocation.
  std::string longDir(400, 'd');
  FhSetQorCurDir(longDir.c_str(), 400);
  EXPECT_EQ(std::string(g()->internalCwd), longDir);
  // Besides checking the release, this leaves no block from the long directory that could take
  // "/w" without a new allocation, which the failure below depends on.
  FhSetQorCurDir(nullptr, 0);
  EXPECT_EQ(g()->internalCwd, nullptr);
  // An allocation failure leaves it unset, and names are taken as they are.
  testhost::FailMallocAt(1);
  EXPECT_EQ(FhSetQorCurDir("/w", 2), 0u);
  EXPECT_EQ(g()->internalCwd, nullptr);
  strcpy(buf, "x");
  EXPECT_EQ(FhInsertQorCurDir(buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "x");
}

// The room for a copied file name includes one extra byte, the terminator or, in counted form, the
// leading length byte: "file.txt" needs 9 either way.
TEST_F(Names, SmallUtilities) {
  struct Case {
    const char* name;
    uint32_t room, counted;
    int32_t result;
    std::string out;
  } cases[] = {
      {"/a/b/file.txt", 9, 0, 0, "file.txt"},
      {"/a/b/file.txt", 8, 0, -1, ""},
      {"file.txt", 9, 1, 0, std::string("\x08") + "file.txt"},
      {"/a/", 4, 0, 0, ""},
  };
  for (const auto& c : cases) {
    char out[32] = {};
    EXPECT_EQ(FhStrCopyFileName(out, c.name, c.room, c.counted), c.result) << c.name;
    if (c.result == 0) {
      // The counted form is compared by its known size, because it fills the room exactly and need
      // not end in a zero byte.
      EXPECT_EQ(std::string(out, c.counted ? c.out.size() : strlen(out)), c.out);
    }
  }
  EXPECT_EQ(FhCheckForDirectory(dir.path().c_str()), 1u);
  Touch(dir / "f");
  EXPECT_EQ(FhCheckForDirectory((dir / "f").c_str()), 0u);
  EXPECT_EQ(FhCheckForDirectory(""), 0u);
  EXPECT_EQ(FhCheckForDirectory(("/" + std::string(259, 'x')).c_str()), 0u);

  char p[] = "a\\b\\c";
  FhChangeOsPathChars(p);
  EXPECT_STREQ(p, "a\\b\\c");
  // Backslashes are converted only in local mode; the call before this one had to leave them
  // alone.
  g()->localMode = 1;
  FhChangeOsPathChars(p);
  EXPECT_STREQ(p, "a/b/c");
  ChangeOsPathCharsInString(nullptr);

  EXPECT_TRUE(FhIsPathingUsed("/x"));
  EXPECT_TRUE(FhIsPathingUsed("./x"));
  EXPECT_TRUE(FhIsPathingUsed("../x"));
  // Only a leading "/", "./" or "../" counts as a path; a slash further on does not.
  EXPECT_FALSE(FhIsPathingUsed(".x"));
  EXPECT_FALSE(FhIsPathingUsed("x/y"));

  char t[] = "abc   ";
  EXPECT_EQ(TrimTrailingBlanks(t), 3u);
  EXPECT_STREQ(t, "abc");
}

// The number passed is one more than the index into defaultExt, so 2 picks "ix1". Without the
// option the extension stays, even though slot 0 holds another one.
TEST_F(Names, ChangeDefaultExt) {
  strcpy(u()->defaultExt[0], "dta");
  strcpy(u()->defaultExt[1], "ix1");
  char ext[5] = "txt";
  FhChangeDefaultExt(ext, 1);
  EXPECT_STREQ(ext, "txt");
  g()->options |= kOptDefExtChange;
  FhChangeDefaultExt(ext, 2);
  EXPECT_STREQ(ext, "ix1");
  // Number 4 changes nothing, so the extension from the call before remains.
  FhChangeDefaultExt(ext, 4);
  EXPECT_STREQ(ext, "ix1");
}
