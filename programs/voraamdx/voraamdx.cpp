// voraamdx: the AAMDEX command as a shell program. It builds an AAM index
// over a data file from key specifications, rebuilds one from the command
// kept in an existing index, or shows that command. Options that end in ':'
// go on on the next line of standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/aamdex.h"
#include "util/cmd.h"

// The version text of the banner, a build setting; it ends the banner's line.
#ifndef VORAAMDX_VERSION
#define VORAAMDX_VERSION "1.0\n"
#endif

namespace {

CmdBlock gBlock;
volatile sig_atomic_t gOutFd = 1;

const char* Name() { return pCmdData && pCmdData->cmdName[0] ? pCmdData->cmdName : "voraamdx"; }

void Usage() {
  FILE* out = pCmdData && pCmdData->log ? pCmdData->log : stdout;
  const int fd = fileno(out);
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, (fl & 0xFFFF) & ~O_NONBLOCK);
  const char* n = Name();
  fprintf(out,
          "\n%s [-l{log}] {data}[,{aam}[,{Lnnn}]] -[{opts}]{keyspecs}[:]\n%s {aam} -{i|r}\n"
          "  data - Data file spec                   aam  - Aam file spec\n"
          "  Lnnn - Record size for NULL file/Max record size for variable length records\n"
          "         (32765 Max)\nopts:\n"
          "  d=n = Don't care character is 'n'       i = get command line, this AAM file \n",
          n, n);
  fprintf(out, "%s",
          "  n = no record count display             o[={n}] = Set AAM OS type           \n"
          "  p{nnn}{=|#}{'lll'} = Primary record     q = Quit if unable to OPEN data file\n"
          "  r = re-amdex per this AAM file          s = Allow space compressed records  \n"
          "  u = Convert lower case to upper case    v = Allow variable length records   \n"
          "  w = Write all records at End Of File    z = Discard Path in AAM header      \n");
  fprintf(out,
          "keyspecs: 1-10,x21-30,15-20,...etc   (95 keyspecs Max)\n"
          "  x = preceeding any key spec excludes from Aam file\n"
          "continuation: ':' character at end of line\nExamples:\n"
          "  %s TEST -1-10\n  %s TEST,TEST,L100 -uv1-10,20,30-40\n"
          "  %s TEST.DAT,TEST.AM2 -p1='03',s,11-20,1-5,7-8,x21-30\n",
          n, n, n);
  fflush(out);
}

// Reads a line of standard input: at most n characters are kept, the rest
// of the line is dropped. The last character read (newline or EOF).
int ReadStdinLine(char* buffer, int n) {
  int c, kept = 0;
  while ((c = getchar()) != EOF && c != '\n')
    if (kept < n) buffer[kept++] = static_cast<char>(c);
  buffer[kept] = 0;
  return c;
}

// Only async-signal-safe calls: the message, the descriptors closed, the
// partly built index (and a data file this run created) removed.
void Interrupt(int) {
  static const char kMsg[] = "Processing aborted via user interrupt.\n";
  CmdBlock* b = &gBlock;
  const int fd = b->log ? fileno(b->log) : static_cast<int>(gOutFd);
  ssize_t ignored = write(fd, kMsg, sizeof kMsg - 1);
  (void)ignored;
  if (b->inFd >= 0) close(b->inFd);
  if (b->outFd >= 0) {
    close(b->outFd);
    if (b->outName[0]) unlink(b->outName);
  }
  if (b->dataCreated && b->inName[0]) unlink(b->inName);
  _exit(1);
}

// The file-size limit goes as high as the hard limit allows.
void RaiseFileSizeLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_FSIZE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  memset(&gBlock, 0, sizeof gBlock);
  gBlock.inFd = gBlock.outFd = -1;
  pCmdData = &gBlock;
  zad::gAamdexProgram.active = true;
  zad::gAamdexProgram.version = VORAAMDX_VERSION;
  zad::gAamdexProgram.usage = Usage;
  zad::gAamdexProgram.readLine = ReadStdinLine;
  // Set-user and set-group privileges go before any file is opened.
  RaiseFileSizeLimit();
  if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
    fputs("Relinquishing super-powers failed.\n", stdout);
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = Interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  const int32_t rc = FhAamIndex(argc, argv, nullptr, nullptr, stdout);
  fflush(stdout);
  return rc == 0 ? 0 : 1;
}
