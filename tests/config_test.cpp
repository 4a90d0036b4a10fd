// The start-up configuration keywords, their fallbacks and value rules, read
// through the environment lookup of the global block.
#include "core/config.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/host.h"
#include "testing/fixture.h"
#include "tests/names_env.h"

namespace {

// Feeds tables of environment settings to GetKeywordsForQorOrVA and checks the fields that the
// pass leaves in the global and user blocks. Run frees what the pass before allocated, replaces
// the whole table and starts a new pass. Other fields are not reset between passes, so the rows
// also rely on the pass to write its own defaults. Tests that need an old allocation still in
// place, or a failure armed just before the pass, fill the table themselves and call the pass
// directly.
class Config : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    zadtest::UseEnvTable(g());
  }
  void TearDown() override {
    // Release goes first because it still reads the global and user blocks.
    Release();
    LibTest::TearDown();
  }
  // Frees what a keyword pass allocated.
  void Release() {
    for (char** p : {&g()->dmDefaultOpen, &g()->dmDefaultPrep, &g()->dmDefaultAlt})
      if (*p) {
        // The pointer is cleared with the free because Release runs before each Run and again in
        // TearDown; a stale pointer would be freed twice.
        OsFree(*p);
        *p = nullptr;
      }
    if (g()->aamXlatTable) {
      OsFree(g()->aamXlatTable);
      g()->aamXlatTable = nullptr;
    }
    if (u()->searchPath) {
      OsFree(u()->searchPath);
      // Both fields point at one buffer after a pass, so there is a single free and both are
      // cleared.
      u()->searchPath = u()->searchPathCopy = nullptr;
    }
  }
  int32_t Run(const std::map<std::string, std::string>& env) {
    Release();
    zadtest::EnvTable() = env;
    return GetKeywordsForQorOrVA();
  }
};

}  // namespace

TEST_F(Config, Defaults) {
  // The fields start with values other than their defaults, so the checks below fail if the pass
  // leaves them alone. The 0x8200 bits belong to no keyword tested here and have to survive while
  // kOptNoNameConv is cleared.
  g()->options = kOptNoNameConv | 0x8200;
  g()->defaultEor = kEorCR;
  g()->optEorAuto = 1;
  u()->lowerCaseNames = 1;
  ASSERT_EQ(Run({}), 0);
  EXPECT_EQ(g()->filepiRetryUsec, 100u);
  EXPECT_EQ(g()->copyBufSize, 1024u);
  EXPECT_EQ(g()->chkDrn, 0);
  EXPECT_EQ(g()->defaultEor, kEorLF);
  EXPECT_EQ(g()->optEorAuto, 0);
  EXPECT_EQ(g()->options, 0x8200u);
  EXPECT_EQ(g()->dmSettings[5], 0u);
  EXPECT_EQ(g()->dmMaxAamWait, 60u);
  EXPECT_EQ(u()->lowerCaseNames, 0);
  EXPECT_EQ(u()->noDupDefault, 0);
  EXPECT_EQ(u()->clearOnOver, 0);
  EXPECT_EQ(u()->searchPath, nullptr);
  EXPECT_EQ(g()->aamXlatTable, nullptr);
  EXPECT_EQ(g()->localAddress[0], 0);
}

// Numbers out of range are not all treated alike: a sleep of -5 or 2000000 becomes 1000000, and a
// copy buffer of 512 is raised to 1024. A QOR_MAXDMRECVTIME of 10 is raised to 300, but 4000 gives
// 0. QOR_MAXAAMRECVTIME falls back to 60 for both 30 and 4000. An address of 51 characters is
// dropped, not cut to 50.
TEST_F(Config, ValueRules) {
  struct Case {
    // The map sorts its keys, so the order in which a row lists two keys has no influence; which
    // key wins is decided by the pass.
    std::map<std::string, std::string> env;
    std::function<void(GlobalFhData*, UserData*)> check;
  };
  const Case cases[] = {
      {{{"QOR_FILEPIUSLEEP", "50"}}, [](auto g, auto) { EXPECT_EQ(g->filepiRetryUsec, 50u); }},
      {{{"QOR_FILEPIUSLEEP", "-5"}}, [](auto g, auto) { EXPECT_EQ(g->filepiRetryUsec, 1000000u); }},
      {{{"QOR_FILEPIUSLEEP", "2000000"}}, [](auto g, auto) { EXPECT_EQ(g->filepiRetryUsec, 1000000u); }},
      {{{"QOR_FILEPIUSLEEP", "1000000"}}, [](auto g, auto) { EXPECT_EQ(g->filepiRetryUsec, 1000000u); }},
      {{{"QOR_COPYFILEBUFFSZ", "512"}}, [](auto g, auto) { EXPECT_EQ(g->copyBufSize, 1024u); }},
      {{{"QOR_COPYFILEBUFFSZ", "1024"}}, [](auto g, auto) { EXPECT_EQ(g->copyBufSize, 1024u); }},
      {{{"QOR_COPYFILEBUFFSZ", "4096"}}, [](auto g, auto) { EXPECT_EQ(g->copyBufSize, 4096u); }},
      {{{"QOR_CHKDRN", "ON"}}, [](auto g, auto) { EXPECT_EQ(g->chkDrn, 1); }},
      {{{"QOR_CHKDRN", "yes"}}, [](auto g, auto) { EXPECT_EQ(g->chkDrn, 0); }},
      {{{"QOR_NDUP", ""}}, [](auto, auto u) { EXPECT_EQ(u->noDupDefault, 1); }},
      {{{"DEZIZ_NDUP", "x"}}, [](auto, auto u) { EXPECT_EQ(u->noDupDefault, 1); }},
      {{{"QOR_FNC", "on"}}, [](auto, auto u) { EXPECT_EQ(u->lowerCaseNames, 1); }},
      {{{"QOR_FNC", "mixed"}}, [](auto, auto u) { EXPECT_EQ(u->lowerCaseNames, 0); }},
      {{{"DEZIZ_FNC", "1"}}, [](auto, auto u) { EXPECT_EQ(u->lowerCaseNames, 1); }},
      {{{"QOR_FNC", "MIXED"}, {"DEZIZ_FNC", "1"}}, [](auto, auto u) { EXPECT_EQ(u->lowerCaseNames, 0); }},
      {{{"QOR_EOR", "lf,noauto"}}, [](auto g, auto) {
         EXPECT_EQ(g->defaultEor, kEorLF);
         EXPECT_EQ(g->optEorAuto, 0);
       }},
      {{{"QOR_EOR", "CRLF"}}, [](auto g, auto) {
         EXPECT_EQ(g->defaultEor, kEorCRLF);
         EXPECT_EQ(g->optEorAuto, 1);
       }},
      {{{"QOR_EOR", "LFCR"}}, [](auto g, auto) { EXPECT_EQ(g->defaultEor, kEorLFCR); }},
      {{{"QOR_EOR", "cr,NOAUTO"}}, [](auto g, auto) {
         EXPECT_EQ(g->defaultEor, kEorCR);
         EXPECT_EQ(g->optEorAuto, 0);
       }},
      {{{"QOR_EOR", "other"}}, [](auto g, auto) {
         // An unknown word still counts as a key that is present: the mark falls back to LF, but
         // optEorAuto becomes 1, where Defaults expects 0 without any key.
         EXPECT_EQ(g->defaultEor, kEorLF);
         EXPECT_EQ(g->optEorAuto, 1);
       }},
      {{{"DEZIZ_EOR", "CR"}}, [](auto g, auto) {
         EXPECT_EQ(g->defaultEor, kEorCR);
         EXPECT_EQ(g->optEorAuto, 1);
       }},
      {{{"QOR_DPTFILENAME", "OFF"}}, [](auto g, auto) { EXPECT_TRUE(g->options & kOptNoNameConv); }},
      {{{"QOR_DPTFILENAME", "on"}}, [](auto g, auto) { EXPECT_FALSE(g->options & kOptNoNameConv); }},
      {{{"QOR_RDCLR", ""}}, [](auto, auto u) { EXPECT_EQ(u->clearOnOver, 1); }},
      {{{"DEZIZ_RDCLR", "1"}}, [](auto, auto u) { EXPECT_EQ(u->clearOnOver, 1); }},
      {{{"QOR_LOCALIP", "10.1.1.1"}}, [](auto g, auto) { EXPECT_STREQ(g->localAddress, "10.1.1.1"); }},
      {{{"QOR_LOCALIP", std::string(50, '1')}},
       [](auto g, auto) { EXPECT_EQ(std::string(g->localAddress), std::string(50, '1')); }},
      {{{"QOR_LOCALIP", std::string(51, '1')}}, [](auto g, auto) { EXPECT_EQ(g->localAddress[0], 0); }},
      {{{"QOR_OPENUSEIP", "srv:1"}, {"QOR_PREPUSEIP", "srv:2"}, {"QOR_DMALTIP", "alt:3"}},
       [](auto g, auto) {
         EXPECT_STREQ(g->dmDefaultOpen, "srv:1");
         EXPECT_STREQ(g->dmDefaultPrep, "srv:2");
         EXPECT_STREQ(g->dmDefaultAlt, "alt:3");
       }},
      {{{"QOR_FMALTIP", "first"}, {"QOR_DMALTIP", "second"}},
       [](auto g, auto) { EXPECT_STREQ(g->dmDefaultAlt, "first"); }},
      {{{"QOR_MAXDMRECVTIME", "10"}}, [](auto g, auto) { EXPECT_EQ(g->dmSettings[5], 300u); }},
      {{{"QOR_MAXDMRECVTIME", "4000"}}, [](auto g, auto) { EXPECT_EQ(g->dmSettings[5], 0u); }},
      {{{"QOR_MAXDMRECVTIME", "3600"}}, [](auto g, auto) { EXPECT_EQ(g->dmSettings[5], 3600u); }},
      {{{"QOR_MAXDMRECVTIME", "300"}}, [](auto g, auto) { EXPECT_EQ(g->dmSettings[5], 300u); }},
      {{{"QOR_MAXDMRECVTIME", "-1"}}, [](auto g, auto) { EXPECT_EQ(g->dmSettings[5], 0u); }},
      {{{"QOR_MAXAAMRECVTIME", "30"}}, [](auto g, auto) { EXPECT_EQ(g->dmMaxAamWait, 60u); }},
      {{{"QOR_MAXAAMRECVTIME", "100"}}, [](auto g, auto) { EXPECT_EQ(g->dmMaxAamWait, 100u); }},
      {{{"QOR_MAXAAMRECVTIME", "4000"}}, [](auto g, auto) { EXPECT_EQ(g->dmMaxAamWait, 60u); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Run(c.env), 0);
    // Names the first key in sorted order, so the row with QOR_FNC and DEZIZ_FNC is reported as
    // DEZIZ_FNC=1.
    SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
    c.check(g(), u());
  }
}

// The words on and off change kOptPrep87 alone and keep kOptPrep87B as it was. Numbers write both
// bits: 0 clears them, 1 leaves only kOptPrep87 and 2 sets both. Text that is neither acts like 0.
TEST_F(Config, Prep87) {
  struct Case {
    uint32_t before;
    const char* value;
    uint32_t after;
  } cases[] = {
      {0, "on", kOptPrep87},
      {kOptPrep87B, "ON", kOptPrep87 | kOptPrep87B},
      {kOptPrep87 | kOptPrep87B, "off", kOptPrep87B},
      {kOptPrep87 | kOptPrep87B, "0", 0},
      {0, "2", kOptPrep87 | kOptPrep87B},
      {kOptPrep87B, "1", kOptPrep87},
      {kOptPrep87 | kOptPrep87B, "text", 0},
  };
  for (const auto& c : cases) {
    // The 0x8200 bits are added before and expected after, to show that the keyword touches only
    // its own two bits.
    g()->options = c.before | 0x8200;
    ASSERT_EQ(Run({{"QOR_PREP87", c.value}}), 0);
    EXPECT_EQ(g()->options, c.after | 0x8200) << c.value;
  }
}

TEST_F(Config, SearchPathFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* path;
  } cases[] = {
      {{{"QOR_PATH", "/q"}, {"DEZIZ_DBPATH", "/d"}, {"DBPATH", "/b"}}, "/q"},
      {{{"DEZIZ_DBPATH", "/d"}, {"DBPATH", "/b"}}, "/d"},
      {{{"DBPATH", "/b:/c"}}, "/b:/c"},
      // The first key present wins, even with an empty value.
      {{{"QOR_PATH", ""}, {"DBPATH", "/b"}}, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Run(c.env), 0);
    if (c.path == nullptr) {
      EXPECT_EQ(u()->searchPath, nullptr);
      continue;
    }
    ASSERT_NE(u()->searchPath, nullptr);
    EXPECT_STREQ(u()->searchPath, c.path);
    EXPECT_EQ(u()->searchPathCopy, u()->searchPath);
    // The capacity leaves out the closing NUL: "/b:/c" gives 5.
    EXPECT_EQ(u()->searchPathCap, strlen(c.path));
  }
  // An allocation failure ignores the key.
  Release();
  // The table is filled by hand so that the failure can be armed directly before the pass.
  zadtest::EnvTable() = {{"QOR_PATH", "/q"}};
  testhost::FailMallocAt(1);
  // The pass still succeeds here, unlike a failed allocation for the QOR_AAMUPPER table, which
  // ends it with -1.
  EXPECT_EQ(GetKeywordsForQorOrVA(), 0);
  EXPECT_EQ(u()->searchPath, nullptr);
}

TEST_F(Config, AamUpperTable) {
  std::string table(256, 0);
  // Byte i holds 255 - i, so the content differs from both a zeroed table and one that maps each
  // byte to itself.
  for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<char>(255 - i);
  std::ofstream(dir / "up256", std::ios::binary) << table;
  // Files of 255 and 257 bytes sit on either side of the one accepted size, 256.
  std::ofstream(dir / "up255", std::ios::binary) << table.substr(0, 255);
  std::ofstream(dir / "up257", std::ios::binary) << table + "x";
  std::string path = dir.path();

  ASSERT_EQ(Run({{"QOR_AAMUPPER", dir / "up256"}}), 0);
  ASSERT_NE(g()->aamXlatTable, nullptr);
  EXPECT_EQ(memcmp(g()->aamXlatTable, table.data(), 256), 0);

  // Found through the path search.
  ASSERT_EQ(Run({{"QOR_PATH", path}, {"QOR_AAMUPPER", "up256"}}), 0);
  ASSERT_NE(g()->aamXlatTable, nullptr);

  for (const char* bad : {"up255", "up257", "missing"}) {
    // QOR_RDCLR is set in the same table only to show where the pass stops: it would set
    // clearOnOver to 1 if it were reached.
    EXPECT_EQ(Run({{"QOR_AAMUPPER", dir / bad}, {"QOR_RDCLR", "1"}}), -1) << bad;
    EXPECT_EQ(g()->aamXlatTable, nullptr) << bad;
    // The pass ends at the failing key.
    EXPECT_EQ(u()->clearOnOver, 0) << bad;
  }
  // A later pass whose table fails to load leaves no table either.
  ASSERT_EQ(Run({{"QOR_AAMUPPER", dir / "up256"}}), 0);
  ASSERT_NE(g()->aamXlatTable, nullptr);
  // Run is avoided here because its Release would free the table loaded above; the failing pass
  // has to find that table and drop it itself.
  zadtest::EnvTable() = {{"QOR_AAMUPPER", dir / "up255"}};
  EXPECT_EQ(GetKeywordsForQorOrVA(), -1);
  EXPECT_EQ(g()->aamXlatTable, nullptr);
  testhost::FailMallocAt(1);
  EXPECT_EQ(Run({{"QOR_AAMUPPER", dir / "up256"}}), -1);
  EXPECT_EQ(g()->aamXlatTable, nullptr);
}

TEST_F(Config, UtilityHostServices) {
  void* p = CmdMalloc(16);
  ASSERT_NE(p, nullptr);
  CmdFree(p);
  zadtest::EnvTable()["K"] = "v";
  ASSERT_NE(CmdGetEnvFromRun("K"), nullptr);
  EXPECT_STREQ(CmdGetEnvFromRun("K"), "v");
  EXPECT_EQ(CmdGetEnvFromRun("none"), nullptr);
  EXPECT_EQ(CmdInfoCallback(nullptr), 0u);
  // The two results tell a null argument from a non-null one, which shows that the caller's
  // pointer is handed on. A lambda without captures converts to the plain function pointer.
  g()->infoCallback = [](void* v) -> uint32_t { return v ? 7u : 3u; };
  EXPECT_EQ(CmdInfoCallback(nullptr), 3u);
  // Only the address of x is used, so it needs no value.
  int x;
  EXPECT_EQ(CmdInfoCallback(&x), 7u);
  g()->infoCallback = nullptr;
  // K is still in the table, so the null result below comes from the missing lookup function
  // alone.
  g()->envLookup = nullptr;
  EXPECT_EQ(CmdGetEnvFromRun("K"), nullptr);
}
