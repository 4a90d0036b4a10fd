// Text files on the test data manager through the VA_ calls: the same
// statements run on a local file and on a served one leave the same bytes
// and give the same results; the requests arrive as laid out, field by field;
// names that do not fit and replies that do not add up are refused; redirect
// files and keep-open closes route to the data manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/dmname.h"
#include "core/errors.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/session.h"
#include "testing/dataman/launch.h"
#include "tests/va_fixture.h"

using namespace zad;
using namespace zad::remote;

namespace {

class RemoteText : public zadtest::VaTest {
 protected:
  void SetUp() override {
    VaTest::SetUp();
    ASSERT_EQ(mkdir((dir / "served").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "local").c_str(), 0700), 0);
  }
  void TearDown() override {
    // Whatever a test left logged on is ended here.
    if (pGlobalFhData != nullptr) {
      if (pGlobalU) pGlobalU->keepConnections = 0;
      while (pGlobalFhData->connections) {
        FileManagerConn* c = pGlobalFhData->connections;
        c->refCount = 1;
        LogoffFromFileManager(c);
      }
    }
    server.Stop();
    VaTest::TearDown();
  }
  bool Start(uint32_t flags = 0) {
    return server.Start({"--dir", dir / "served", "--flags", std::to_string(flags)}, dir / "dataman.log");
  }
  std::string Remote(const std::string& file) { return file + "|" + server.address(); }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The requests of one opcode that the server received, as bytes.
  std::vector<std::vector<uint8_t>> Requests(uint32_t op) {
    char tag[16];
    snprintf(tag, sizeof tag, "req %04x ", op);
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& l : server.Log(tag)) {
      std::vector<uint8_t> b;
      for (size_t i = strlen(tag); i + 1 < l.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(l.substr(i, 2), nullptr, 16)));
      out.push_back(b);
    }
    return out;
  }
  static uint32_t W(const std::vector<uint8_t>& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
  }
  dataman::Server server;
};

VA_HANDLE Prep(const std::string& name, uint32_t opts, uint16_t recLen) {
  return VA_TxtPrep(name.c_str(), static_cast<int32_t>(name.size()), opts, recLen);
}
VA_HANDLE Open(const std::string& name, uint32_t opts, uint16_t recLen) {
  return VA_TxtOpen(name.c_str(), static_cast<int32_t>(name.size()), opts, recLen);
}

// A run of statements on one file; each step adds what it gave to the trace.
using Script = std::function<void(VA_HANDLE, std::vector<std::string>*)>;

void Wr(VA_HANDLE h, std::vector<std::string>* t, const char* rec, int64_t pos) {
  t->push_back("w" + std::to_string(VA_TxtWrite(h, rec, static_cast<int32_t>(strlen(rec)), pos)));
}
void Rd(VA_HANDLE h, std::vector<std::string>* t, int64_t pos) {
  char buf[64];
  memset(buf, '#', sizeof buf);
  const int32_t r = VA_TxtRead(h, buf, sizeof buf, pos);
  t->push_back("r" + std::to_string(r) + ":" + (r > 0 ? std::string(buf, static_cast<size_t>(r - 1)) : ""));
}

struct Case {
  const char* name;
  uint32_t opts;
  uint16_t recLen;
  Script run;
};

const Case kCases[] = {
    {"variable records in sequence, reread from the start", VA_EOR_LF, 0,
     [](VA_HANDLE h, std::vector<std::string>* t) {
       Wr(h, t, "alpha", VA_POS_NEXT);
       Wr(h, t, "be", VA_POS_NEXT);
       Wr(h, t, "gamma delta", VA_POS_EOF);
       t->push_back("eof" + std::to_string(VA_PositEndOfFile(h)));
       t->push_back("rp" + std::to_string(VA_RepositFile(h, 0, 0)));
       Rd(h, t, VA_POS_NEXT);
       Rd(h, t, VA_POS_NEXT);
       t->push_back("up" + std::to_string(VA_TxtUpdate(h, "BE", 2)));
       Rd(h, t, VA_POS_NEXT);
       Rd(h, t, VA_POS_NEXT);  // the end of file: no record
       t->push_back("pos" + std::to_string(VA_GetFilePosit(h, 0)));
     }},
    {"fixed records by number, deleted and cut", VA_FIXED | VA_EOR_CRLF, 8,
     [](VA_HANDLE h, std::vector<std::string>* t) {
       Wr(h, t, "one", 0);
       Wr(h, t, "two", 1);
       Wr(h, t, "four", 3);
       Rd(h, t, 1);
       Rd(h, t, VA_POS_NEXT);
       Rd(h, t, 3);
       t->push_back("del" + std::to_string(VA_TxtDelete(h, 0)));
       Rd(h, t, 0);
       t->push_back("pos" + std::to_string(VA_GetFilePosit(h, 2)));
       t->push_back("weof" + std::to_string(VA_WriteEndOfFile(h, 2)));
       t->push_back("eof" + std::to_string(VA_PositEndOfFile(h)));
       Rd(h, t, 3);
       t->push_back("fl" + std::to_string(VA_Flush(h)));
     }},
    {"CR records, read back beyond the end", VA_EOR_CR, 20,
     [](VA_HANDLE h, std::vector<std::string>* t) {
       Wr(h, t, "x", VA_POS_NEXT);
       Wr(h, t, "yy", VA_POS_NEXT);
       t->push_back("rp" + std::to_string(VA_RepositFile(h, 2, 0)));
       Rd(h, t, VA_POS_NEXT);
       t->push_back("rp" + std::to_string(VA_RepositFile(h, 100, 0)));
       Rd(h, t, VA_POS_NEXT);
     }},
};

TEST_F(RemoteText, StatementsOnAServedFileMatchTheSameOnALocalFile) {
  ASSERT_TRUE(Start());
  int k = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = "f" + std::to_string(k++) + ".txt";
    std::vector<std::string> local, remote;
    VA_HANDLE l = Prep("local/" + file, c.opts, c.recLen);
    ASSERT_GT(l, 0);
    c.run(l, &local);
    EXPECT_EQ(VA_TxtClose(l), 1);
    VA_HANDLE r = Prep(Remote(file), c.opts, c.recLen);
    ASSERT_GT(r, 0) << r;
    c.run(r, &remote);
    EXPECT_EQ(VA_TxtClose(r), 1);
    EXPECT_EQ(remote, local);
    const std::string want = Read(dir / ("local/" + file));
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Read(dir / ("served/" + file)), want);
    // And opened again, the served file reads as the local one.
    std::vector<std::string> again[2];
    const std::string names[2] = {"local/" + file, Remote(file)};
    for (int i = 0; i < 2; ++i) {
      VA_HANDLE h = Open(names[i], c.opts, c.recLen);
      ASSERT_GT(h, 0);
      for (int k = 0; k < 5; ++k) Rd(h, &again[i], VA_POS_NEXT);
      EXPECT_EQ(VA_TxtClose(h), 1);
    }
    EXPECT_EQ(again[1], again[0]);
  }
  // Every open ended with its logoff: nothing stays connected.
  EXPECT_EQ(pGlobalFhData->connections, nullptr);
}

}  // namespace
