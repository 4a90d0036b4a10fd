// vorindex: the INDEX utility as a shell command. It builds an ISI index
// over a data file from key specifications, rebuilds one from the command
// kept in an index, shows that command, or compacts an index; the work is
// done by the INDEX engine built in. Exit status 0 when the engine
// succeeds, 1 otherwise (errors, the usage text, an interrupt).
//
// Install it as an ordinary program, never set-user-ID or set-group-ID: it
// creates, truncates and deletes the files its command line names, and a
// privileged copy would do that to files its user may not touch.
//
// Ctrl-C (SIGINT) only raises a flag. The engine polls it between sort
// trains and between keys of the build, where the library would ask its
// host, and stops; it then closes its files and deletes a partly written
// index, and the program ends with status 1.
//
// The engine runs in its program form: names as the command line gives
// them, no '$' macros, the default extensions kept, variables from the -i
// ini file and the process environment alone, no host callback, and INDEX
// only. The sort work area is mapped once and never given back.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/va_api.h"
#include "core/global.h"
#include "core/names.h"
#include "util/cmd.h"

#ifndef VORINDEX_VERSION
#define VORINDEX_VERSION "1.0"
#endif

namespace {

CmdBlock gBlock;
char gProgram[] = "vorindex";
volatile sig_atomic_t gInterrupted = 0;

extern "C" void VorindexInterrupt(int) { gInterrupted = 1; }

bool StopWhenInterrupted() { return gInterrupted != 0; }

// One mapping of its own, so that no other allocation of the process ever
// shares or moves it.
void* MapWorkArea(uint32_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

#ifdef VORINDEX_TEST_HOOKS
// The test build of the program (never installed): VORINDEX_TEST_REFUSE=n
// refuses the first n requests for the work area, and every request is
// reported on standard error. VORINDEX_TEST_CURDIR sets an internal current
// directory, VORINDEX_TEST_HOSTEXT ("data,index") default extensions of the
// per-user block and VORINDEX_TEST_CANCEL a host callback that cancels
// everything, as a host would: the program must use none of them.
// VORINDEX_TEST_INTERRUPT_WHEN=name: an interrupt arrives at the first check
// after the named file exists.
long gRefuse = 0;
const char* gInterruptWhen = nullptr;

bool InterruptOnceThere() {
  if (access(gInterruptWhen, F_OK) == 0) gInterrupted = 1;
  return gInterrupted != 0;
}

void* TestWorkArea(uint32_t size) {
  const bool refuse = gRefuse > 0;
  if (refuse) --gRefuse;
  fprintf(stderr, "work area %u %s\n", size, refuse ? "refused" : "taken");
  return refuse ? nullptr : MapWorkArea(size);
}

uint32_t CancelAll(void*) { return 1; }

void InstallTestHooks() {
  if (const char* v = getenv("VORINDEX_TEST_REFUSE")) gRefuse = atol(v);
  zad::gCmdProgram.takeWorkArea = TestWorkArea;
  if (const char* v = getenv("VORINDEX_TEST_CURDIR"))
    FhSetQorCurDir(v, static_cast<uint32_t>(strlen(v)));
  // "data,index": the two extensions, up to four characters each.
  if (const char* v = getenv("VORINDEX_TEST_HOSTEXT"); v && strlen(v) <= 9 && strchr(v, ',')) {
    pGlobalFhData->options |= kOptDefExtChange;
    const size_t n = static_cast<size_t>(strchr(v, ',') - v);
    snprintf(pGlobalU->defaultExt[0], sizeof pGlobalU->defaultExt[0], "%.*s", static_cast<int>(n), v);
    snprintf(pGlobalU->defaultExt[1], sizeof pGlobalU->defaultExt[1], "%s", v + n + 1);
  }
  if (getenv("VORINDEX_TEST_CANCEL")) pGlobalFhData->infoCallback = CancelAll;
  if ((gInterruptWhen = getenv("VORINDEX_TEST_INTERRUPT_WHEN")))
    zad::gCmdProgram.stopRequested = InterruptOnceThere;
}
#endif

FILE* Out() { return pCmdData && pCmdData->log ? pCmdData->log : stdout; }

void VorindexUsage() {
  static const char* const kLines[] = {
      "\n%s [-l{log}] {data}[,{isi}[,{Lnnn}[,{tmppath}]]] -[{opts}]{keyspecs}",
      "\n%s isi -[i|r]",
      "\n  data - Data file spec              ",
      "    isi  - Index file spec",
      "\n  Lnnn - Record size for NULL file/Max record size for variable length records",
      "\n         (65533 Max)",
      "\n  tmppath - Location of temporary work files",
      "\nopts:\n",
      "  b = Treat space comp as binary char  ",
      "  c[={n}] = Compact ISI file\n",
      "  d = Allow duplicate keys             ",
      "  e = Error file of duplicate keys\n",
      "  f={nn} = Binary data & no EOR        ",
      "  g={nn} = Binary data with EOR\n",
      "  i = Display file index info          ",
      "  m{nn} = Max sector fill percent\n",
      "  n = Don't allow duplicate keys       ",
      "  n0= Duplicate keys ignored for NODUP\n",
      "  n$= Quietly ignore duplicate keys    ",
      "  o[={n}] = Set ISI OS type\n",
      "  p{nnn}{=|#}{c} = Primary record      ",
      "  q = Quit if unable to OPEN data file\n",
      "  r = Reindex file using index info    ",
      "  s = Allow space compression\n",
      "  u = Convert lower case to upper case ",
      "  v = Allow variable length records\n",
      "  w = Write all records at End Of File ",
      "  x = Disable record count\n",
      "  y = Don't put Drive in ISI header    ",
      "  z = Discard Path in ISI header\n",
      "  keyspecs: 1-10,21-30,15-20,...etc;  Up to 150 bytes can be used",
      "\nExamples: %s test,test,l100 -un,p11=A,1-10,20,30-40\n",
      "          %s test.dat,test.is2 -11-20,1-5,7-8,21-30\n",
  };
  FILE* out = Out();
  for (const char* line : kLines) {
    if (strstr(line, "%s")) fprintf(out, line, gProgram);
    else fputs(line, out);
  }
  fflush(out);
}

void InstallInterrupt() {
  struct sigaction old {};
  sigaction(SIGINT, nullptr, &old);
  // A job started with Ctrl-C ignored (in the background) keeps ignoring it.
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = VorindexInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  pCmdData = &gBlock;
  gCmdUsage = VorindexUsage;
  gCmdVersion = VORINDEX_VERSION;
  if (ZadAdezadInit() != 0) {
    fputs("The library could not be started.\n", stdout);
    return 1;
  }
  zad::gCmdProgram.active = true;
  zad::gCmdProgram.stopRequested = StopWhenInterrupted;
  zad::gCmdProgram.takeWorkArea = MapWorkArea;
#ifdef VORINDEX_TEST_HOOKS
  InstallTestHooks();
#endif
  InstallInterrupt();
  const int32_t rc = FhSortIndex(argc, argv, nullptr, nullptr, stdout, 0);
  if (gInterrupted) {
    CmdCloseAllFiles(1);
    fputs("Processing aborted via user interrupt.\n", stdout);
    fflush(stdout);
    return 1;
  }
  fflush(stdout);
  return rc == 0 ? 0 : 1;
}
