// Test side of the remote tests: a started library whose message encryption
// callback and keys are those of the library's own host, and a connection
// record set up by hand on a socket to the test data manager (no logon).
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "remote/conn.h"
#include "remote/crypt.h"
#include "testing/dataman/launch.h"
#include "testing/fixture.h"

namespace dataman {

class RemoteTest : public zadtest::LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    g()->crypt = BasicEncryption;
    ASSERT_EQ(LoadCryptKeys(nullptr), 0);
  }
  void TearDown() override {
    for (FileManagerConn* c : conns_) {
      if (c->sock >= 0) close(c->sock);
      zad::remote::FreeConnBuffers(c);
      delete c;
    }
    conns_.clear();
    zad::remote::FreeTransportBuffers();
    FhPtrCompressionSetup(0);
    server.Stop();
    LibTest::TearDown();
  }
  bool StartServer(const std::vector<std::string>& args) {
    return server.Start(args, dir / "dataman.log");
  }
  // A connection record on a fresh socket to the server, in the key mode
  // and with the server flags given.
  FileManagerConn* Connect(uint32_t mode, uint32_t srvFlags) {
    FileManagerConn* c = new FileManagerConn{};
    c->sock = -1;
    conns_.push_back(c);
    if (!zad::remote::AllocConnBuffers(c)) return nullptr;
    c->localAddr.sin_family = AF_INET;
    if (VorSockResolveAddr(&c->curAddr, "127.0.0.1", std::to_string(server.port()).c_str(), 3934) != 0)
      return nullptr;
    c->primaryAddr = c->curAddr;
    if (VorSockCreate(&c->sock, &c->localAddr, nullptr) != 0) return nullptr;
    if (connect(c->sock, reinterpret_cast<sockaddr*>(&c->curAddr), sizeof c->curAddr) != 0)
      return nullptr;
    c->keys.mode = mode;
    BasicEncryption(reinterpret_cast<void*>(uintptr_t{0}), nullptr,
                    reinterpret_cast<void*>(uintptr_t{mode ? 0x2u : 0u}), &c->keys);
    c->srvFlags = srvFlags;
    return c;
  }
  Server server;

 private:
  std::vector<FileManagerConn*> conns_;
};

}  // namespace dataman
