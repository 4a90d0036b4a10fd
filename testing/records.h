// Test helpers for text files: a started library with the library's own
// record reader and writer in slots 3 and 5, record lists over strings, and
// the test's own view of the bytes on disk.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fcb.h"
#include "core/global.h"
#include "core/text.h"
#include "testing/fixture.h"

extern "C" {
uint32_t ReadLst(FCB* fcb, void* list);
uint32_t WriteLst(FCB* fcb, void* list);
}

namespace zadtest {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Open flags asking for each end-of-record form, and its bytes.
struct EorForm {
  uint32_t flag;
  const char* mark;
  const char* name;
};
inline const std::vector<EorForm>& EorForms() {
  static const std::vector<EorForm> forms = {
      {1, "\r", "CR"}, {2, "\r\n", "CRLF"}, {4, "\n", "LF"}, {8, "\n\r", "LFCR"}};
  return forms;
}

class TextTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    g()->recordReader = ReadLst;
    g()->recordWriter = WriteLst;
    g()->optEorAuto = 1;
    g()->defaultEor = kEorLF;
  }
  void TearDown() override {
    for (FCB* f : open_) FhCloseD(f, 0);
    for (FCB* f : open_) delete f;
    open_.clear();
    LibTest::TearDown();
  }

  // A zero-filled FCB that the fixture closes at the end.
  FCB* NewFcb(uint16_t recLen = 0, bool fixed = false) {
    FCB* f = new FCB();
    f->recordLen = recLen;
    if (fixed) f->flagsB |= kFbFixed;
    open_.push_back(f);
    return f;
  }
  std::string Path(const std::string& name) { return dir / name; }

  uint16_t Open(FCB* f, const std::string& name, uint32_t flags, bool prepare = false) {
    std::string p = Path(name);
    return FhOpenD(f, p.c_str(), flags, prepare ? 1 : 0);
  }

  // READ of record n (or a sequential number) into a string.
  std::string Read(FCB* f, int64_t n, uint16_t* rc = nullptr, bool keepOpen = false) {
    char buf[1024];
    IoWord list[] = {reinterpret_cast<IoWord>(buf), sizeof buf - 1,
                     keepOpen ? kIoKeepOpen : kIoEnd};
    f->recordNumber = n;
    uint16_t r = FhTextRead(f, list, 0);
    if (rc) *rc = r;
    return std::string(buf, f->charsMoved);
  }
  // READ of at most n characters with the record left open.
  std::string ReadPart(FCB* f, int64_t rn, size_t n) {
    std::vector<char> buf(n + 1);
    IoWord list[] = {reinterpret_cast<IoWord>(buf.data()), n, kIoKeepOpen};
    f->recordNumber = rn;
    EXPECT_EQ(FhTextRead(f, list, 0), 0);
    return std::string(buf.data(), f->charsMoved);
  }

  uint16_t Write(FCB* f, int64_t n, const std::string& data, bool compress = false,
                 bool end = true) {
    std::vector<IoWord> list;
    if (compress) list.push_back(kIoCompOn);
    list.push_back(reinterpret_cast<IoWord>(data.data()));
    list.push_back(data.size());
    list.push_back(end ? kIoEnd : kIoKeepOpen);
    f->recordNumber = n;
    return FhWriteD(f, list.data());
  }
  uint16_t Writab(FCB* f, int64_t n, const std::string& data) {
    IoWord list[] = {reinterpret_cast<IoWord>(data.data()), data.size(), kIoEnd};
    f->recordNumber = n;
    return FhWritabD(f, list);
  }
  uint16_t Update(FCB* f, const std::string& data, uint8_t mode = 1, bool end = true) {
    IoWord list[] = {reinterpret_cast<IoWord>(data.data()), data.size(),
                     end ? kIoEnd : kIoKeepOpen};
    return FhUpdateD(f, list, mode);
  }

  // Every record of a file in sequence, until OVER.
  std::vector<std::string> ReadAll(FCB* f) {
    std::vector<std::string> out;
    for (int i = 0; i < 100000; ++i) {
      uint16_t rc;
      std::string r = Read(f, kRecNext, &rc);
      EXPECT_EQ(rc, 0);
      if (rc || u()->over) break;
      out.push_back(r);
    }
    return out;
  }

  std::vector<FCB*> open_;
};

}  // namespace zadtest
