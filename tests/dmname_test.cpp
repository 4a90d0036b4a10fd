// Data-manager names, default addresses and redirect files built byte by byte.
#include "core/dmname.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/names.h"
#include "testing/fixture.h"
#include "tests/names_env.h"

using namespace zad;

namespace {

// Checks how a name, a default address or a small redirect file is turned into an FmanagerInfo
// record with file name, host and port. Names and defaults go through the scan functions, while
// redirect files are made by Record, stored by Write and read back through FhCheckForMfdFile or a
// PREPARE scan. The default addresses live in the global block and stay set until they are
// cleared, so a test's later steps see what its earlier ones set. The shared FCB receives the file
// name of an accepted redirect file.
class DmNames : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    zadtest::UseEnvTable(g());
    u()->extSeparator = '.';
  }
  void TearDown() override {
    // A null address clears the default of a kind. Kinds 1 to 5 are covered; DefaultAddresses
    // shows that 0 and 6 are refused.
    for (uint32_t k = 1; k <= 5; ++k) FhSetUseManagerIP(nullptr, 0, k);
    // The redirect check stores an allocated name in the FCB, and the fixture has to free it.
    if (fcb.name) OsFree(fcb.name);
    LibTest::TearDown();
  }
  FCB fcb{};
};

// A redirect record as the bytes of a file: signature in the order asked,
// family and port in the same order, host and file name.
std::vector<uint8_t> Record(size_t size, bool swapped, const std::string& host,
                            const std::string& file, uint16_t port = 4000) {
  // The zero fill also supplies the NUL behind the host and the file name wherever the text is
  // shorter than its field.
  std::vector<uint8_t> b(size, 0);
  // Writes the low byte first, or last when swapped: 0x02450138 becomes 38 01 45 02 or 02 45 01
  // 38.
  auto put32 = [&](size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[off + static_cast<size_t>(swapped ? 3 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t off, uint16_t v) {
    b[off + (swapped ? 1 : 0)] = static_cast<uint8_t>(v);
    b[off + (swapped ? 0 : 1)] = static_cast<uint8_t>(v >> 8);
  };
  // Below 12 bytes there is no room for family and port, so such a record holds at most the two
  // signature words. MfdSizeTable uses the 8-byte form.
  if (size < 12) {
    if (size >= 8) {
      put32(0, 0x02450138);
      put32(4, 0x06C254FF);
    }
    return b;
  }
  put32(0, 0x02450138);
  put32(4, 0x06C254FF);
  put16(8, 2);
  put16(10, port);
  // The host field runs from 12 to 267, so a host of 256 characters fills it and leaves no NUL.
  // The file name starts at 268, which leaves 96 bytes in a 364-byte record: 95 characters and the
  // NUL.
  for (size_t i = 0; i < host.size() && 12 + i < size; ++i) b[12 + i] = static_cast<uint8_t>(host[i]);
  for (size_t i = 0; i < file.size() && 268 + i < size; ++i)
    b[268 + i] = static_cast<uint8_t>(file[i]);
  return b;
}

void Write(const std::string& path, const std::vector<uint8_t>& b) {
  // The temporary stream is closed at the end of this statement, so the bytes are on file before a
  // check opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

}  // namespace

// The last bar separates file and host, so "a|b.txt|srv" names the file "a|b.txt". Without a port
// 3934 is used. Text after the digits is ignored, as in 4000abc, but a closing parenthesis refuses
// the whole name. The limits are 300 characters for the file, 255 for the host and 65535 for the
// port.
TEST_F(DmNames, ScanTable) {
  struct Case {
    std::string name;
    uint32_t result;
    std::string file, host;
    uint16_t port;
  } cases[] = {
      {"cust.txt|10.0.0.5:4000", 1, "cust.txt", "10.0.0.5", 4000},
      {"cust.txt|server", 1, "cust.txt", "server", 3934},
      {"a|b.txt|srv", 1, "a|b.txt", "srv", 3934},
      {"x|srv:4000)", 0, "", "", 0},
      {"x|srv:4000 )", 0, "", "", 0},
      {"x| \tsrv :12", 1, "x", "srv", 12},
      {"x|srv:4000abc", 1, "x", "srv", 4000},
      {"x|srv  ", 1, "x", "srv", 3934},
      {"x|srv:65535", 1, "x", "srv", 65535},
      {"x|srv:65536", 0, "", "", 0},
      {"x|srv:99999999999999999999", 0, "", "", 0},
      {"x|srv:-5", 0, "", "", 0},
      {"x|" + std::string(255, 'h'), 1, "x", std::string(255, 'h'), 3934},
      {"x|" + std::string(256, 'h'), 0, "", "", 0},
      {std::string(300, 'f') + "|srv", 1, std::string(300, 'f'), "srv", 3934},
      {std::string(301, 'f') + "|srv", 0, "", "", 0},
      {"plain.txt", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    // The scan takes a writable buffer and may cut the name in it, so it works on a copy and the
    // row stays intact for the messages.
    std::string name = c.name;
    FmanagerInfo rec;
    // The fill pattern exposes bytes that the scan does not write; without it the zero flags
    // checked below could be there by chance.
    memset(&rec, 0xEE, sizeof rec);
    EXPECT_EQ(FhScanForFmanagerInfo(name.data(), &rec, nullptr, kDmKindOpen), c.result)
        << c.name;
    if (c.result != 1) continue;
    EXPECT_EQ(FmiFileName(&rec), c.file) << c.name;
    EXPECT_EQ(FmiHost(&rec), c.host) << c.name;
    EXPECT_EQ(FmiPort(&rec), c.port) << c.name;
    EXPECT_EQ(FmiFamily(&rec), 2) << c.name;
    EXPECT_EQ(FmiFlags(&rec), 0) << c.name;
    // Head bytes as they go to the data manager.
    const uint8_t head[] = {0x38, 0x01, 0x45, 0x02, 0xFF, 0x54, 0xC2, 0x06, 2, 0};
    EXPECT_EQ(memcmp(rec.raw, head, sizeof head), 0);
    // The port is stored low byte first: 4000 is 0x0FA0, so byte 10 is 0xA0 and byte 11 is 0x0F.
    EXPECT_EQ(rec.raw[10], c.port & 0xFF);
    EXPECT_EQ(rec.raw[11], c.port >> 8);
  }
}

TEST_F(DmNames, DefaultAddresses) {
  ASSERT_EQ(FhSetUseManagerIP("srv:5000", 8, kDmKindPrep), 1u);
  FmanagerInfo rec;
  char name[64] = "x.txt";
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindPrep), 1u);
  EXPECT_STREQ(FmiFileName(&rec), "x.txt");
  EXPECT_STREQ(FmiHost(&rec), "srv");
  EXPECT_EQ(FmiPort(&rec), 5000);
  // No OPEN default: OPEN of the same name stays local.
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindOpen), 0u);
  // Kinds without a default are never scanned for one.
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, 0), 0u);
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindStream), 0u);

  // Blanks, tabs and a bar in front of the address are skipped. The length of 10 counts them too.
  ASSERT_EQ(FhSetUseManagerIP(" \t|srv2:77", 10, kDmKindOpen), 1u);
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindOpen), 1u);
  EXPECT_STREQ(FmiHost(&rec), "srv2");
  EXPECT_EQ(FmiPort(&rec), 77);

  // Print files take the print default.
  ASSERT_EQ(FhSetUseManagerIP("prn:515", 7, kDmKindPrint), 1u);
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindPrint), 1u);
  EXPECT_STREQ(FmiFileName(&rec), "x.txt");
  EXPECT_STREQ(FmiHost(&rec), "prn");
  EXPECT_EQ(FmiPort(&rec), 515);
  // An address of blanks is accepted and returns 1, but the scan then finds no manager for print
  // files.
  ASSERT_EQ(FhSetUseManagerIP("   ", 3, kDmKindPrint), 1u);
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindPrint), 0u);

  g()->dmDefaultsOff = 1;
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindOpen), 0u);
  g()->dmDefaultsOff = 0;
  EXPECT_EQ(FhScanForFmanagerInfoEx(name, &rec, nullptr, kDmKindOpen, kScanLocalOnly), 0u);

  // Set, replace and clear; the copy is cut at the length given.
  EXPECT_EQ(FhSetUseManagerIP("hostname", 4, kDmKind4), 1u);
  EXPECT_STREQ(g()->dmDefault4, "host");
  EXPECT_EQ(FhSetUseManagerIP("alt", 3, kDmKindAlt), 1u);
  EXPECT_STREQ(g()->dmDefaultAlt, "alt");
  // Clearing returns 0 just as a refused kind or a failed allocation does, so the result alone
  // does not tell them apart.
  EXPECT_EQ(FhSetUseManagerIP(nullptr, 0, kDmKindAlt), 0u);
  EXPECT_EQ(g()->dmDefaultAlt, nullptr);
  EXPECT_EQ(FhSetUseManagerIP("x", 1, 6), 0u);
  EXPECT_EQ(FhSetUseManagerIP("x", 1, 0), 0u);
  testhost::FailMallocAt(1);
  EXPECT_EQ(FhSetUseManagerIP("x", 1, kDmKindAlt), 0u);
  EXPECT_EQ(g()->dmDefaultAlt, nullptr);
}

// Both ways keep the file local and return 0, but they differ in the name: local mode leaves the
// bar and host in place, while kScanLocalOnly cuts them off in the caller's buffer.
TEST_F(DmNames, LocalModeAndLocalFlag) {
  g()->localMode = 1;
  char name[64] = "x|srv:4000";
  FmanagerInfo rec;
  EXPECT_EQ(FhScanForFmanagerInfo(name, &rec, nullptr, kDmKindOpen), 0u);
  EXPECT_STREQ(name, "x|srv:4000");
  g()->localMode = 0;
  // The local flag cuts the name at its bar.
  EXPECT_EQ(FhScanForFmanagerInfoEx(name, &rec, nullptr, kDmKindOpen, kScanLocalOnly), 0u);
  EXPECT_STREQ(name, "x");
}

// Only sizes of exactly 772 and 364 bytes are taken as redirect files, in either byte order. The
// name limit depends on the size: 95 characters in the short form and 300 in the long one,
// although the long field has room for more.
TEST_F(DmNames, RedirectFileChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t result;
  } cases[] = {
      {"772 bytes", Record(772, false, "srv", "remote.dat"), 1},
      {"364 bytes, swapped", Record(364, true, "srv", "remote.dat"), 1},
      {"771 bytes", Record(771, false, "srv", "remote.dat"), 0},
      {"773 bytes", Record(773, false, "srv", "remote.dat"), 0},
      {"872 bytes", Record(872, false, "srv", "remote.dat"), 0},
      {"empty", {}, 0},
      {"364 bytes, 95 characters", Record(364, false, "srv", std::string(95, 'n')), 1},
      {"364 bytes, 96 characters", Record(364, false, "srv", std::string(96, 'n')), 0},
      {"772 bytes, 300 characters", Record(772, false, "srv", std::string(300, 'n')), 1},
      {"772 bytes, 301 characters", Record(772, false, "srv", std::string(301, 'n')), 0},
      {"host without NUL", Record(772, false, std::string(256, 'h'), "r"), 0},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string path = dir / ("r" + std::to_string(n++));
    Write(path, c.bytes);
    FmanagerInfo rec;
    memset(&rec, 0xEE, sizeof rec);
    EXPECT_EQ(FhCheckForMfdFile(&fcb, path.data(), &rec), c.result) << c.what;
    if (c.result != 1) continue;
    EXPECT_STREQ(fcb.name, FmiFileName(&rec)) << c.what;
    // The stored length counts the NUL: "remote.dat" has 10 characters and gives 11.
    EXPECT_EQ(fcb.nameLen, strlen(fcb.name) + 1);
    EXPECT_STREQ(FmiHost(&rec), "srv");
    EXPECT_EQ(FmiPort(&rec), 4000) << c.what;
    EXPECT_EQ(FmiFamily(&rec), 2) << c.what;
    // The bytes behind a short record are cleared.
    if (c.bytes.size() == 364) {
      EXPECT_EQ(FmiFlags(&rec), 0);
      EXPECT_EQ(rec.raw[771], 0);
    }
  }
  // A bad signature: every byte of the head matters.
  for (size_t i = 0; i < 8; ++i) {
    auto b = Record(772, false, "srv", "f");
    // Flipping one bit always changes the byte, and a fresh record for each round keeps the other
    // seven signature bytes right.
    b[i] ^= 0x10;
    std::string path = dir / "bad";
    Write(path, b);
    FmanagerInfo rec;
    EXPECT_EQ(FhCheckForMfdFile(&fcb, path.data(), &rec), 0u) << i;
  }
  // Found through the search path; refused in local mode.
  Write(dir / "redir.txt", Record(772, false, "srv", "far.dat"));
  std::string path = dir.path();
  // The search path borrows the buffer of the local string, so it is set back to null below before
  // that string goes away.
  u()->searchPath = path.data();
  char name[32] = "redir.txt";
  FmanagerInfo rec;
  EXPECT_EQ(FhCheckForMfdFile(&fcb, name, &rec), 1u);
  EXPECT_STREQ(fcb.name, "far.dat");
  g()->localMode = 1;
  EXPECT_EQ(FhCheckForMfdFile(&fcb, name, &rec), 0u);
  g()->localMode = 0;
  u()->searchPath = nullptr;
  // A record file name that cannot be stored fails the check.
  testhost::FailMallocAt(1);
  // r0 is the first row's valid record, so the refusal can only come from the failed allocation.
  std::string p0 = dir / "r0";
  EXPECT_EQ(FhCheckForMfdFile(&fcb, p0.data(), &rec), 0u);
}

TEST_F(DmNames, MfdSizeTable) {
  auto good = Record(8, false, "", "");
  auto swapped = Record(8, true, "", "");
  auto bad = Record(8, false, "", "");
  // Byte 3 is the high byte of the first signature word, 0x02 before this change.
  bad[3] = 0;
  struct Case {
    uint32_t lo, hi;
    // With null words the size alone decides; otherwise the signature has to match as well, in one
    // of the two byte orders.
    const uint8_t* words;
    uint32_t result;
  } cases[] = {
      {772, 0, nullptr, 1}, {364, 0, nullptr, 1}, {772, 1, nullptr, 0},
      {365, 0, nullptr, 0}, {772, 0, good.data(), 1}, {364, 0, swapped.data(), 1},
      {772, 0, bad.data(), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FhCheckForMfdSize(c.lo, c.hi, c.words), c.result) << c.lo << "/" << c.hi;
  g()->localMode = 1;
  EXPECT_EQ(FhCheckForMfdSize(772, 0, good.data()), 0u);
}

// With an FCB the scan can read the named file, and the address in its record wins over the
// PREPARE default: near:1234 is used, not srv:5000.
TEST_F(DmNames, PrepareDefaultYieldsToRedirectFile) {
  Write(dir / "x.txt", Record(772, false, "near", "n.dat", 1234));
  ASSERT_EQ(FhSetUseManagerIP("srv:5000", 8, kDmKindPrep), 1u);
  std::string name = dir / "x.txt";
  FmanagerInfo rec;
  EXPECT_EQ(FhScanForFmanagerInfo(name.data(), &rec, &fcb, kDmKindPrep), 1u);
  EXPECT_STREQ(FmiHost(&rec), "near");
  EXPECT_EQ(FmiPort(&rec), 1234);
  // Without an FCB the default address is taken.
  EXPECT_EQ(FhScanForFmanagerInfo(name.data(), &rec, nullptr, kDmKindPrep), 1u);
  EXPECT_STREQ(FmiHost(&rec), "srv");
  // An OPEN default is taken as it is: the open itself tests for a redirect
  // file after the local open.
  ASSERT_EQ(FhSetUseManagerIP("osrv:6000", 9, kDmKindOpen), 1u);
  EXPECT_EQ(FhScanForFmanagerInfo(name.data(), &rec, &fcb, kDmKindOpen), 1u);
  EXPECT_STREQ(FmiHost(&rec), "osrv");
  EXPECT_EQ(FmiPort(&rec), 6000);
}

TEST_F(DmNames, MacroNames) {
  // The variable's name is QORENV_ followed by the macro name without its dollar sign.
  zadtest::EnvTable()["QORENV_CUST"] = "cust.dat|srv:4100";
  g()->dmDefaultsOff = 1;
  char name[32] = "$CUST";
  FmanagerInfo rec;
  ASSERT_EQ(FhScanForFmanagerInfo4Macro(name, &rec, nullptr, kDmKindOpen), 1u);
  // The record keeps the macro itself as the file name; only host and port are taken from its
  // value.
  EXPECT_STREQ(FmiFileName(&rec), "$CUST");
  EXPECT_STREQ(FmiHost(&rec), "srv");
  EXPECT_EQ(FmiPort(&rec), 4100);
  EXPECT_EQ(FmiFlags(&rec) & kFmiFlagMacro, kFmiFlagMacro);

  char out[64];
  // The result counts the NUL: "cust.dat" has 8 characters and gives 9. The name has an extension
  // of its own, and "txt" does not replace it.
  EXPECT_EQ(FhParseFN4Macro(&rec, "txt", kParseText, out, sizeof out), 9u);
  EXPECT_STREQ(out, "cust.dat");

  // A macro without a bar, or default managers on: the plain scan.
  zadtest::EnvTable()["QORENV_CUST"] = "cust.dat";
  EXPECT_EQ(FhScanForFmanagerInfo4Macro(name, &rec, nullptr, kDmKindOpen), 0u);
  zadtest::EnvTable()["QORENV_CUST"] = "cust.dat|srv:4100";
  g()->dmDefaultsOff = 0;
  EXPECT_EQ(FhScanForFmanagerInfo4Macro(name, &rec, nullptr, kDmKindOpen), 0u);
  char barred[32] = "f|srv";
  EXPECT_EQ(FhScanForFmanagerInfo4Macro(barred, &rec, nullptr, kDmKindOpen), 1u);
  // The record still held the macro flag from the first scan, so a zero here shows that the plain
  // scan writes the flags anew.
  EXPECT_EQ(FmiFlags(&rec), 0);
}
