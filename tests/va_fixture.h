// A test of the VA_ layer: the library not started and no blocks in use at
// the start, in a fresh working directory (where the ini file is looked for).
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "api/va_internal.h"
#include "core/host.h"
#include "testing/fixture.h"

// The exported names of the library's own objects.
extern "C" {
extern GlobalFhData globalFhData;
extern UserData ud;
extern UserData* U;
extern char gIniName[300];
extern char buffer[1000];
extern char DummyBuffer[1];
extern char TempBuff[1024];
extern char* TempBuffPtr;
extern uint8_t NetDescriptor[64];
}

namespace zadtest {

// Starts from a library that has not started itself and has no handles.
class VaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testhost::Reset();
    gVaFirstAam = gVaFirstIsi = gVaFirstTxt = nullptr;
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ZadAdezadActive = 0;
    pGlobalFhData = nullptr;
    pGlobalU = nullptr;
    unsetenv("VA_PRE87B");
  }
  void TearDown() override {
    unsetenv("VA_PRE87B");
    // The next test starts the library as a new process would: the buffers
    // that live as long as the process go now, or they would be lost.
    if (pGlobalFhData) {
      FhTransCleanup();
      OsFree(pGlobalFhData->sectorBlock);
      pGlobalFhData->sectorBlock = nullptr;
    }
    if (pGlobalU) zad::LockPoolRelease(pGlobalU);
    ZadAdezadActive = 0;
    pGlobalFhData = nullptr;
    pGlobalU = nullptr;
    ASSERT_EQ(chdir(oldCwd_), 0);
    testhost::Reset();
  }
  void WriteIni(const std::string& text) {
    std::ofstream(dir / "dizuzeru.ini") << text;
  }
  zadtest::TempDir dir;
  char oldCwd_[1024];
};

}  // namespace zadtest
