// The VA_ tests of files on the test data manager: a library that is not
// started, the server's log read back as the requests it received, and
// whatever a test left logged on ended at its end.
#pragma once
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/session.h"
#include "testing/dataman/launch.h"
#include "tests/va_fixture.h"

namespace zadtest {

class RemoteFileTest : public VaTest {
 protected:
  void TearDown() override {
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
      for (size_t i = strlen(tag); i + 1 < l.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(l.substr(i, 2), nullptr, 16)));
      out.push_back(b);
    }
    return out;
  }
  // The results of the writes and updates among a script's results, whose
  // tags are "w" and "u".
  static std::string WriteResults(const std::vector<std::string>& t) {
    std::string out;
    for (const std::string& r : t)
      if (r[0] == 'w' || r[0] == 'u') out += (out.empty() ? "" : " ") + r;
    return out;
  }
  static uint32_t W(const std::vector<uint8_t>& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
  }
  dataman::Server server;
};

}  // namespace zadtest
