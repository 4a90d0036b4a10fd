// The socket helpers of the data-manager link: address resolution, socket
// creation and binding, the host[:port] syntax and the alternate-address
// list "host[:port]|alt[:port]|...;host2[:port]|...".
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "remote/conn.h"

namespace {
int32_t gSockError = 0;  // used while there is no global block

bool Blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

extern "C" {

uint32_t VorSockStartup(uint8_t) { return 0; }
void VorSockTerminate(void) {}

int32_t VorSockError(void) { return pGlobalFhData ? pGlobalFhData->lastOsError : gSockError; }

// Writes the local cell as well as the global block, because VorSockError reads the block when
// there is one and the local cell otherwise.
void VorSockSetError(int32_t e) {
  gSockError = e;
  if (pGlobalFhData) pGlobalFhData->lastOsError = e;
}

// A null or empty host gives INADDR_ANY, and an empty port text gives defaultPort. A dotted
// address is taken as it stands and only other text goes to the resolver. When the lookup fails
// the result is 3 and *out is left as it was.
uint32_t VorSockResolveAddr(sockaddr_in* out, const char* host, const char* port,
                            uint16_t defaultPort) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port && *port ? static_cast<uint16_t>(strtoul(port, nullptr, 10)) : defaultPort);
  if (host && *host && inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return 3;
    // The cast holds because the hints restrict the results to AF_INET.
    a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  if (out) *out = a;
  return 0;
}

// Returns 1 when the socket cannot be made and 2 when it cannot be bound; *out is set only on
// success, and the caller then owns the descriptor.
uint32_t VorSockCreate(int32_t* out, const sockaddr_in* local, void*) {
  const int family = local->sin_family == AF_INET ? AF_INET : AF_INET6;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    VorSockSetError(errno);
    return 1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(local), sizeof *local) != 0) {
    // The error is saved before close, which may change errno.
    VorSockSetError(errno);
    close(fd);
    return 2;
  }
  *out = fd;
  return 0;
}

// Parses one host[:port] and moves *text past it and any blanks after it. On failure *text stays
// where it was, so callers must skip the bad entry themselves.
uint32_t VorSockParseAddr(const char** text, sockaddr_in* out) {
  const char* p = *text;
  while (Blank(*p)) ++p;
  char host[256], port[80] = "3934";
  size_t n = 0;
  for (; *p && *p != ':' && *p != ';' && *p != '|' && !Blank(*p); ++p)
    if (n < sizeof host - 1) host[n++] = *p;
  host[n] = 0;
  if (n == 0) return 1;
  if (*p == ':') {
    ++p;
    n = 0;
    for (; *p && *p != ';' && *p != '|' && !Blank(*p); ++p)
      if (n < sizeof port - 1) port[n++] = *p;
    port[n] = 0;
  }
  while (Blank(*p)) ++p;
  if (VorSockResolveAddr(out, host, port, 3934) != 0) return 1;
  *text = p;
  return 0;
}

// Finds the group whose first address equals primary in both IP and port and returns its alternate
// n. With the list "a:1|b|c;d" and a:1 as primary, n = 0 gives b, n = 1 gives c and n = 2 returns
// 1.
uint32_t VorSockGetAltIp(const sockaddr_in* primary, sockaddr_in* out, const char* list,
                         uint32_t n) {
  if (list == nullptr) return 1;
  const char* p = list;
  while (*p) {
    sockaddr_in first;
    bool match = VorSockParseAddr(&p, &first) == 0 && first.sin_port == primary->sin_port &&
                 first.sin_addr.s_addr == primary->sin_addr.s_addr;
    // The alternates of this group, counted from 0.
    for (uint32_t i = 0; *p == '|'; ++i) {
      ++p;
      sockaddr_in alt;
      const bool ok = VorSockParseAddr(&p, &alt) == 0;
      if (match && i == n) {
        if (!ok) return 1;
        *out = alt;
        return 0;
      }
      // A failed parse has not moved p, so the entry is skipped by hand; it still counts as an
      // index.
      if (!ok)
        while (*p && *p != '|' && *p != ';') ++p;
    }
    if (match) return 1;
    while (*p && *p != ';') ++p;
    if (*p == ';') ++p;
  }
  return 1;
}

}  // extern "C"
