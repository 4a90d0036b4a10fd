// INDEX runs next to the VA_ calls: the library started as a program starts
// it, the information callback collecting every message, commands run
// through FhSortIndex in the test directory, and helpers to read an index
// back and check it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/names.h"
#include "index/isi/isi_check.h"
#include "tests/util_env.h"
#include "tests/va_fixture.h"
#include "util/cmd.h"

namespace zadtest {

constexpr uint32_t kRecLen = 20;  // fixed records; the key is columns 1-5

class IndexTest : public VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(zad::va::LazyStart(), 0);
    pGlobalFhData->infoCallback = RecordMessage;
    FhSetQorCurDir(dir.path().c_str(), static_cast<uint32_t>(dir.path().size()));
  }
  void TearDown() override {
    FhCmdCleanup();
    gCmdLine = nullptr;
    FhSetQorCurDir(nullptr, 0);
    VaTest::TearDown();
  }
  int32_t RunIndex(const std::string& command) {
    zadtest::Messages().clear();
    text_.assign(command.begin(), command.end());
    text_.push_back(0);
    return FhSortIndex(0, nullptr, text_.data(), nullptr, nullptr, 0);
  }
  static std::string Messages() {
    std::string s;
    for (const std::string& m : zadtest::Messages()) s += m;
    return s;
  }
  // A fixed record of kRecLen bytes and LF that begins with key.
  static std::string Fixed(const std::string& key) {
    std::string r = key + " ";
    r.resize(kRecLen, '.');
    return r + "\n";
  }
  static uint8_t* Bytes(const std::string& s) {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s.data()));
  }
  static std::vector<std::string> ScanAll(VA_HANDLE h) {
    std::vector<std::string> v;
    char buf[256];
    int n = VA_IsiRead(h, buf, sizeof buf, "", 0);
    if (n > 0) v.emplace_back(buf, n - 1);
    while ((n = VA_IsiReadKS(h, buf, sizeof buf)) > 0) v.emplace_back(buf, n - 1);
    return v;
  }
  static std::vector<std::string> Keys(const std::vector<std::string>& records) {
    std::vector<std::string> v;
    for (const std::string& r : records) v.push_back(r.substr(0, 5));
    return v;
  }
  static IsiDescriptor* Desc(VA_HANDLE h) {
    return static_cast<IsiDescriptor*>(reinterpret_cast<VaHandle*>(h)->fcb.context);
  }
  // The invariant checker over an open index, every DRN checked against the
  // data file: record number x recSize, or a byte position when recSize is 0.
  std::string Check(VA_HANDLE h, uint32_t recSize, zad::IsiCheckStats* st) {
    Probe p{reinterpret_cast<VaHandle*>(h)->fcb.descriptor, recSize};
    zad::IsiCheckStats local;
    return zad::IsiCheck(Desc(h), ProbeData, &p, st ? st : &local);
  }

 private:
  struct Probe {
    int fd;
    uint32_t recSize;
  };
  static bool ProbeData(void* c, uint32_t drn, const uint8_t* key, uint16_t n) {
    auto* p = static_cast<Probe*>(c);
    char rec[160] = {};
    const off_t pos = p->recSize ? static_cast<off_t>(drn) * p->recSize : static_cast<off_t>(drn);
    if (n > sizeof rec || pread(p->fd, rec, n, pos) != static_cast<ssize_t>(n)) return false;
    return memcmp(rec, key, n) == 0;
  }
  std::vector<char> text_;
};

}  // namespace zadtest
