// Loading the data-manager keys and the compression switch from the ini file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "remote/conn.h"
#include "remote/crypt.h"
#include "testing/fixture.h"

namespace {

// Loads the two data-manager keys and the compression switch from small ini files and checks the
// result code and the globals that LoadCryptKeys fills. Ini writes the file anew for each case.
// The keys are process-wide, so SetUp saves all 16 bytes and clears the first 8, the value part,
// and TearDown puts them back after releasing the compression buffer.
class KeysTest : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    memcpy(savedPub_, gKeyPublic, 16);
    memcpy(savedLog_, gKeyLogon, 16);
    memset(gKeyPublic, 0, 8);
    memset(gKeyLogon, 0, 8);
  }
  void TearDown() override {
    FhPtrCompressionSetup(0);
    memcpy(gKeyPublic, savedPub_, 16);
    memcpy(gKeyLogon, savedLog_, 16);
    LibTest::TearDown();
  }
  std::string Ini(const std::string& body) {
    std::string p = dir / "dizuzeru.ini";
    std::ofstream(p) << "[Environment]\n" << body;
    return p;
  }
  uint8_t savedPub_[16], savedLog_[16];
};

uint64_t KeyValue(const uint8_t* k) {
  // The high word comes first in the key, so the digits of the ini value can be compared as one
  // number.
  uint32_t hi = zad::remote::Get32(k), lo = zad::remote::Get32(k + 4);
  return uint64_t{hi} << 32 | lo;
}

// The public key is checked before the logon key, so a zero VA_PUBLIC gives -3 although a good
// VA_LOGON follows. Up to 16 digits count after the leading zeros; 17 are too many.
TEST_F(KeysTest, Results) {
  struct Case {
    const char* body;
    int32_t result;
  } cases[] = {
      {"VA_PUBLIC=00000000000000000000123456789ABCDEF0\n", 0},  // leading zeros do not count
      {"VA_PUBLIC=12G4\n", -1},
      {"VA_PUBLIC=123456789ABCDEF01\n", -2},
      {"VA_PUBLIC=\n", -3},
      {"VA_PUBLIC=0000\n", -3},
      {"VA_PUBLIC=0\nVA_LOGON=1234\n", -3},
      {"VA_PUBLIC=1\nVA_LOGON=\n", -5},
      {"VA_PUBLIC=1\nVA_LOGON=abcz\n", -6},
      {"VA_PUBLIC=1\nVA_LOGON=11112222333344445\n", -7},
      {"VA_PUBLIC=1\nVA_LOGON=000\n", -8},
      {"VA_PUBLIC=1\nVA_LOGON=00fedcba\n", 0},
  };
  for (const Case& c : cases) {
    memset(gKeyPublic, 0, 8);
    EXPECT_EQ(LoadCryptKeys(Ini(c.body).c_str()), c.result) << c.body;
    // A successful load also turns compression on, so its buffer is released between cases.
    FhPtrCompressionSetup(0);
  }
}

TEST_F(KeysTest, LogonWithoutPublicKeyValue) {
  // With the build's default public key cleared, no VA_PUBLIC leaves no
  // public key, and a valid logon value is refused.
  uint8_t def[8];
  memcpy(def, gKeyDefFmPublic, 8);
  memset(gKeyDefFmPublic, 0, 8);
  EXPECT_EQ(LoadCryptKeys(Ini("VA_LOGON=1234\n").c_str()), -4);
  memcpy(gKeyDefFmPublic, def, 8);
}

TEST_F(KeysTest, ValuesSchedulesAndLogonWords) {
  ASSERT_EQ(LoadCryptKeys(Ini("VA_PUBLIC=0123456789abcdef\nVA_LOGON=FEDCBA9876543210\n").c_str()), 0);
  EXPECT_EQ(KeyValue(gKeyPublic), 0x0123456789ABCDEFull);
  EXPECT_EQ(KeyValue(gKeyLogon), 0xFEDCBA9876543210ull);
  EXPECT_EQ(0, memcmp(gKeyPublic + 8, savedPub_ + 8, 8));  // the tails are kept
  EXPECT_EQ(g()->logonKey[0], 0xFEDCBA98u);
  EXPECT_EQ(g()->logonKey[1], 0x76543210u);
  // The schedules are worked out again from the stored keys, which shows that the load built them
  // from the new values.
  SquareKeySchedule e, d;
  squareGenerateRoundkeys(gKeyPublic, e, d);
  EXPECT_EQ(0, memcmp(e, gFmKeys.publicEnc, sizeof e));
  EXPECT_EQ(0, memcmp(d, gFmKeys.publicDec, sizeof d));
  squareGenerateRoundkeys(gKeyLogon, e, d);
  EXPECT_EQ(0, memcmp(e, gFmKeys.logonEnc, sizeof e));
}

TEST_F(KeysTest, DefaultPublicKeyWithoutSetting) {
  ASSERT_EQ(LoadCryptKeys(Ini("OTHER=1\n").c_str()), 0);
  EXPECT_EQ(0, memcmp(gKeyPublic, gKeyDefFmPublic, 8));
  // A file that does not exist counts as one without settings.
  ASSERT_EQ(LoadCryptKeys((dir / "missing.ini").c_str()), 0);
  EXPECT_EQ(0, memcmp(gKeyPublic, gKeyDefFmPublic, 8));
}

TEST_F(KeysTest, CompressionSwitch) {
  struct Case {
    const char* body;
    uint8_t on;
  } cases[] = {{"VA_COMPRESSION=OFF\n", 0}, {"VA_COMPRESSION=off\n", 0}, {"VA_COMPRESSION=NO\n", 1},
               {"VA_COMPRESSION=\n", 1},    {"", 1}};
  for (const Case& c : cases) {
    // Cleared so that an option bit seen afterwards was set by this load.
    g()->options = 0;
    ASSERT_EQ(LoadCryptKeys(Ini(c.body).c_str()), 0) << c.body;
    EXPECT_EQ(g()->msgCompression, c.on) << c.body;
    EXPECT_EQ((g()->options & kOptCompression) != 0, c.on != 0) << c.body;
    if (c.on) {
      ASSERT_NE(g()->compressBuf, nullptr);
      EXPECT_EQ(g()->compressBufSize, 4187u);
    }
    FhPtrCompressionSetup(0);
  }
}

TEST_F(KeysTest, NoMemoryForTheCompressionBuffer) {
  // Compression is on when nothing is set, so an empty section still needs the buffer, and its
  // failed allocation gives -9.
  testhost::FailMallocAt(1);
  EXPECT_EQ(LoadCryptKeys(Ini("").c_str()), -9);
}

}  // namespace
