// Fuzzes the name functions with arbitrary texts: the parser, the data-manager
// name scanner, redirect records, dot steps, command-text names, portable
// names and ini files. Every result must stay inside its buffer and end with
// a NUL where a text is promised.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/dmname.h"
#include "core/global.h"
#include "core/ini.h"
#include "core/names.h"
#include "core/prologue.h"
#include "util/support.h"

namespace {

// Only names starting with Q resolve; the rest give null, so the fuzzer's text reaches both
// outcomes. The value is static because the pointer outlives the call.
char* Lookup(const char* name) {
  static char value[] = "/srv/v|host:4000";
  return name[0] == 'Q' ? value : nullptr;
}
uint32_t NoEvent(uint32_t) { return 0; }

// Called for every input but does its work once. The two objects are static because later calls
// still use them, and their fields are filled in before FhStartup receives them.
void Start() {
  static std::unique_ptr<GlobalFhData> g(new GlobalFhData());
  static std::unique_ptr<UserData> u(new UserData());
  static int32_t err;
  static bool started = false;
  if (started) return;
  g->errCell = &err;
  g->eventCheck = NoEvent;
  g->envLookup = Lookup;
  g->hostName = const_cast<char*>("h");
  g->userName = const_cast<char*>("u");
  u->extSeparator = '.';
  FhStartup(53, g.get(), u.get());
  started = true;
}

// memchr stops at room, so the check itself cannot read past a field that has no NUL.
void MustEnd(const char* s, size_t room) {
  if (memchr(s, 0, room) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Start();
  if (size == 0) return 0;
  // The byte picks the case by remainder and also supplies the option bits: 0x23 is 35, so it runs
  // case 0 with 0x20 set.
  uint8_t which = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Set on each input, since the global would otherwise carry over the previous input's choice.
  pGlobalU->lowerCaseNames = which & 0x10 ? 1 : 0;
  switch (which % 7) {
    case 0: {
      char out[600];
      uint32_t r = FhParseFN(text.c_str(), (which & 0x20) ? "txt" : nullptr,
                             static_cast<uint8_t>(kParseText | (which & 0x80)), out, sizeof out);
      // A nonzero result counts the NUL, so "abc" must return 4; zero is accepted without looking
      // at out.
      if (r && (r > sizeof out || strlen(out) + 1 != r)) abort();
      break;
    }
    case 1: {
      FmanagerInfo rec;
      std::string name = text.substr(0, text.find('\0'));
      // rec starts uninitialised, so its fields are checked only after a return of 1.
      if (FhScanForFmanagerInfo(name.data(), &rec, nullptr, which & 3) == 1) {
        MustEnd(zad::FmiHost(&rec), zad::kFmiHostField);
        MustEnd(zad::FmiFileName(&rec), zad::kFmiFileField);
      }
      break;
    }
    case 2: {
      FmanagerInfo rec;
      size_t n = (which & 0x20) ? zad::kFmiShortSize : zad::kFmiSize;
      std::string bytes = text;
      // Cuts or zero-pads the input to exactly the n bytes announced to the decoder.
      bytes.resize(n, 0);
      if (zad::FmiDecode(reinterpret_cast<const uint8_t*>(bytes.data()), n, &rec)) {
        MustEnd(zad::FmiHost(&rec), zad::kFmiHostField);
        MustEnd(zad::FmiFileName(&rec), zad::kFmiFileField);
      }
      break;
    }
    case 3: {
      std::string p = text.substr(0, text.find('\0'));
      size_t before = p.size();
      // The text was cut at its first NUL, so before is its true length; squeezing in place may
      // not lengthen it.
      if (FhSqueezeCommand(p.data()) == 0 && strlen(p.c_str()) > before) abort();
      break;
    }
    case 4: {
      char out[32];
      int32_t r = FhParseFName(text.data(), out, static_cast<uint32_t>(text.size()), sizeof out,
                               which & 0x20);
      if (r > static_cast<int32_t>(text.size())) abort();
      MustEnd(out, sizeof out);
      break;
    }
    case 5: {
      char buf[200] = {};
      // At most 99 characters leave room for the NUL within the 100 bytes announced below.
      std::string n = text.substr(0, std::min<size_t>(text.find('\0'), 99));
      memcpy(buf, n.data(), n.size());
      uint32_t r = Dpt2VorFormatUtil(buf, 100, '.', which & 0x80);
      // The top bit is masked off before the range check, so 0x80000005 counts as 5.
      if ((r & 0x7FFFFFFF) >= 100 || strlen(buf) >= 100) abort();
      break;
    }
    case 6: {
      char path[] = "/tmp/zadfuzz-ini-XXXXXX";
      int fd = mkstemp(path);
      if (fd < 0) return 0;
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {}
      close(fd);
      char out[64];
      memset(out, 'Z', sizeof out);
      uint32_t r = GetQorProfileString((which & 0x20) ? nullptr : "s", (which & 0x40) ? nullptr : "k",
                                       "d", out, sizeof out, path);
      if (r >= sizeof out) abort();
      // Without this, each input reaching this case would leave a file in /tmp.
      unlink(path);
      break;
    }
  }
  return 0;
}
