// Test side of the remote service tests: logons to the test data manager
// through the session layer, the requests it logged, and expected request
// bytes built field by field.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/dmname.h"
#include "remote/man_svc.h"
#include "remote/session.h"
#include "testing/dataman/client.h"

namespace dataman {

class SvcTest : public RemoteTest {
 protected:
  void TearDown() override {
    if (u()) u()->keepConnections = 0;
    while (g()->connections) {
      FileManagerConn* c = g()->connections;
      c->refCount = 1;
      LogoffFromFileManager(c);
    }
    RemoteTest::TearDown();
  }
  static FmanagerInfo Address(int port, const std::string& file = "") {
    FmanagerInfo rec;
    zad::FmiInit(&rec);
    strcpy(reinterpret_cast<char*>(rec.raw + zad::kFmiOffHost), "127.0.0.1");
    zad::FmiSetPort(&rec, static_cast<uint16_t>(port));
    memcpy(rec.raw + zad::kFmiOffFile, file.c_str(), file.size() + 1);
    return rec;
  }
  FileManagerConn* Logon(const Server& s) {
    FmanagerInfo rec = Address(s.port());
    uint32_t err = 0;
    return LogonToFileManager(&rec, &err);
  }
  // Server options: the directory and the flags (with the public key,
  // which every logon of this client asks for).
  std::vector<std::string> Args(uint32_t flags = 0) {
    return {"--dir", dir.path(), "--flags", std::to_string(flags | 0x2)};
  }
  // The frames of the requests served, as hex, in the order received; the
  // four status bytes (the per-user flags as they stood) read as zeros.
  static std::vector<std::string> Reqs(const Server& s) {
    std::vector<std::string> r;
    for (const std::string& l : s.Log("req ")) {
      std::string h = l.substr(9);
      if (h.size() >= 24) h.replace(16, 8, "00000000");
      r.push_back(h);
    }
    return r;
  }
};

// Expected request bytes: a frame of len bytes with the opcode, words and
// bytes at their offsets, all else 0.
struct Expect {
  std::vector<uint8_t> b;
  Expect(uint32_t len, uint32_t op) : b(len, 0) {
    W(0, len);
    W(4, op);
  }
  Expect& W(size_t off, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[off + k] = static_cast<uint8_t>(v >> (8 * k));
    return *this;
  }
  Expect& B(size_t off, uint8_t v) {
    b[off] = v;
    return *this;
  }
  Expect& S(size_t off, const std::string& s) {
    memcpy(b.data() + off, s.data(), s.size());
    return *this;
  }
  std::string Hex() const {
    std::string h;
    char x[3];
    for (uint8_t c : b) {
      snprintf(x, sizeof x, "%02x", c);
      h += x;
    }
    return h;
  }
};

}  // namespace dataman
