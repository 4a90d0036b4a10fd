// The library's own start-up reads the data-manager keys and the compression
// switch last, and installs the message encryption callback.
#include <gtest/gtest.h>

#include <cstring>

#include "remote/crypt.h"
#include "tests/va_fixture.h"

namespace {

// Runs the library start against an ini file written by the test and checks the global state it
// leaves. The start overwrites gKeyPublic, which outlives a test, so the slot is saved before and
// put back after.
class RemoteStartup : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    memcpy(savedPublic_, gKeyPublic, 16);
  }
  void TearDown() override {
    // Must run before the base tear-down, and only while pGlobalFhData is set.
    if (pGlobalFhData) FhPtrCompressionSetup(0);
    memcpy(gKeyPublic, savedPublic_, 16);
    VaTest::TearDown();
  }
  uint8_t savedPublic_[16];
};

TEST_F(RemoteStartup, KeysAndCompressionComeFromTheIniFile) {
  WriteIni("[Environment]\nVA_PUBLIC=00abcdef\nVA_COMPRESSION=on\n");
  ASSERT_EQ(ZadAdezadInit(), 0);
  EXPECT_EQ(gVaGlobal.crypt, &BasicEncryption);
  EXPECT_EQ(gVaGlobal.msgCompression, 1);
  EXPECT_NE(gVaGlobal.options & kOptCompression, 0u);
  EXPECT_EQ(gVaGlobal.compressBufSize, 4187u);
  uint8_t want[8];
  // High word 0 gives four zero bytes, then 0x00ABCDEF follows as EF CD AB 00.
  zad::remote::PutKeyValue(want, 0xABCDEF);
  EXPECT_EQ(0, memcmp(gKeyPublic, want, 8));
}

TEST_F(RemoteStartup, ABadKeySettingFailsTheStart) {
  struct Case {
    const char* ini;
    int32_t result;
  } cases[] = {{"[Environment]\nVA_PUBLIC=12G4\n", -101},
               {"[Environment]\nVA_PUBLIC=1\nVA_LOGON=\n", -105}};
  for (const Case& c : cases) {
    // Cleared so that the second case starts from the same inactive state as the first.
    ZadAdezadActive = 0;
    WriteIni(c.ini);
    EXPECT_EQ(ZadAdezadInit(), c.result) << c.ini;
    EXPECT_EQ(ZadAdezadActive, 0);
  }
}

TEST_F(RemoteStartup, CompressionOffLeavesNoBuffer) {
  WriteIni("[Environment]\nVA_COMPRESSION=Off\n");
  ASSERT_EQ(ZadAdezadInit(), 0);
  EXPECT_EQ(gVaGlobal.msgCompression, 0);
  EXPECT_EQ(gVaGlobal.compressBuf, nullptr);
}

}  // namespace
