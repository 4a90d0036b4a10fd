/* A stand-alone C program against the public header: the calls on files by
 * name, FILEPI over open handles, SORT from a command text and VA_Config, as
 * a user's program makes them, in a fresh directory. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "va_api.h"

#include "capi_check.h"

static void Put(const char* name, const char* data) {
  FILE* f = fopen(name, "wb");
  if (f == NULL) return;
  fputs(data, f);
  fclose(f);
}

static const char* Get(const char* name) {
  static char data[4096];
  FILE* f = fopen(name, "rb");
  size_t n;
  data[0] = 0;
  if (f == NULL) return "(missing)";
  n = fread(data, 1, sizeof data - 1, f);
  data[n] = 0;
  fclose(f);
  return data;
}

static int Exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}

/* FILEPI before anything started the library: nothing is held, no handle is
 * the library's, and the library is not started by it. */
static void FilepiBeforeTheStart(void) {
  VA_HANDLE none[1] = {0};
  VA_HANDLE foreign[2];
  foreign[0] = (VA_HANDLE)&foreign[1];
  foreign[1] = 0;
  CHECK_EQ(VA_FilePIEnd(), 0);
  CHECK_EQ(VA_FilePI(none), 1);
  CHECK_EQ(VA_FilePI(foreign), -5);
  CHECK_EQ(foreign[1], 0);
  CHECK_EQ(ZadAdezadActive, 0);
}

/* An unknown selector starts the library and is refused. */
static void UnknownSelectors(void) {
  static const uint32_t bad[] = {36, 37, 64, 98, 99, 102, 103, 1000, 0xFFFFFFFFu};
  size_t i;
  CHECK_EQ(VA_Config(36, 0, NULL, 0), -103);
  CHECK_EQ(ZadAdezadActive, 1);
  for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) CHECK_EQ(VA_Config(bad[i], 1, NULL, 0), -103);
}

/* The EOR setting of the environment key at start-up reads as its number. */
static void EorFromTheStart(void) { CHECK_EQ(VA_Config(VA_CFG_EOR, 0, NULL, 0), 6); }

/* Every flag: set by any non-zero value, read as 0 or 1, and each selector
 * reaches its own option only. */
static void Flags(void) {
  static const uint32_t flags[] = {VA_CFG_API4,   VA_CFG_CHKDRN, VA_CFG_NONAMECONV,
                                   VA_CFG_LOWERNAMES, VA_CFG_OPT8, VA_CFG_NODUP,
                                   VA_CFG_OPT3,   VA_CFG_OPT5,   VA_CFG_API2,
                                   VA_CFG_PREP87, VA_CFG_CLEARONOVER, VA_CFG_PRE87B};
  const size_t n = sizeof flags / sizeof flags[0];
  size_t i, j;
  for (i = 0; i < n; ++i) CHECK_EQ(VA_Config(flags[i] + 1, 0, NULL, 0), 0);
  for (i = 0; i < n; ++i) {
    CHECK_EQ(VA_Config(flags[i] + 1, 0x100, NULL, 0), 0);
    for (j = 0; j < n; ++j) CHECK_EQ(VA_Config(flags[j], 0, NULL, 0), i == j ? 1 : 0);
    CHECK_EQ(VA_Config(flags[i] + 1, 1, NULL, 0), 0);
    CHECK_EQ(VA_Config(flags[i], 0, NULL, 0), 1);
    CHECK_EQ(VA_Config(flags[i] + 1, 0, NULL, 0), 0);
    CHECK_EQ(VA_Config(flags[i], 0, NULL, 0), 0);
  }
}

/* The names of the EOR numbers, each set and read back; a refused number
 * leaves the setting. */
static void EorNumbers(void) {
  uint32_t v;
  for (v = 1; v <= 8; ++v) {
    CHECK_EQ(VA_Config(VA_CFG_EOR + 1, v, NULL, 0), 0);
    CHECK_EQ(VA_Config(VA_CFG_EOR, 0, NULL, 0), v);
  }
  CHECK_EQ(VA_Config(VA_CFG_EOR + 1, 4, NULL, 0), 0);
  CHECK_EQ(VA_Config(VA_CFG_EOR + 1, 0, NULL, 0), -102);
  CHECK_EQ(VA_Config(VA_CFG_EOR + 1, 9, NULL, 0), -102);
  CHECK_EQ(VA_Config(VA_CFG_EOR, 0, NULL, 0), 4);
  /* LF without auto-detection: a file prepared now ends its records in LF. */
  {
    VA_HANDLE h = VA_TxtPrep("eor.txt", 7, VA_OPEN_EXCL, 0);
    CHECK_EQ(h > 0, 1);
    CHECK_EQ(VA_TxtWrite(h, "ab", 2, VA_POS_NEXT), 2);
    CHECK_EQ(VA_TxtClose(h), 1);
    CHECK_STR(Get("eor.txt"), "ab\n");
  }
  CHECK_EQ(VA_Config(VA_CFG_EOR + 1, 6, NULL, 0), 0);
  {
    VA_HANDLE h = VA_TxtPrep("eor2.txt", 8, VA_OPEN_EXCL, 0);
    CHECK_EQ(VA_TxtWrite(h, "ab", 2, VA_POS_NEXT), 2);
    CHECK_EQ(VA_TxtClose(h), 1);
    CHECK_STR(Get("eor2.txt"), "ab\r\n");
  }
  CHECK_EQ(VA_Config(VA_CFG_EOR + 1, 4, NULL, 0), 0);
}

static void CopySize(void) {
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE + 1, 1025, NULL, 0), 0);
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE, 0, NULL, 0), 1025);
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE + 1, 1024, NULL, 0), -107);
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE + 1, 0, NULL, 0), -107);
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE, 0, NULL, 0), 1025);
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE + 1, 65536, NULL, 0), 0);
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE, 0, NULL, 0), 65536);
}

/* The three default data-manager addresses: the buffer rules of reads and
 * sets, each address its own. */
static void ManagerAddresses(void) {
  static const uint32_t sel[] = {VA_CFG_DM_OPEN, VA_CFG_DM_PREP, VA_CFG_DM_ALT};
  static const char* addr[] = {"10.1.2.3:4000", "host-prep:4001", "alt.example:4002"};
  char buf[64];
  char big[1100];
  size_t i, j;
  memset(big, 'a', sizeof big);
  for (i = 0; i < 3; ++i) {
    CHECK_EQ(VA_Config(sel[i], 0, buf, 6), -104);
    CHECK_EQ(VA_Config(sel[i], 0, NULL, 64), -104);
    buf[0] = 'x';
    CHECK_EQ(VA_Config(sel[i], 0, buf, 7), 0);
    CHECK_EQ(buf[0], 0);
  }
  for (i = 0; i < 3; ++i)
    CHECK_EQ(VA_Config(sel[i] + 1, 0, (char*)addr[i], (int32_t)strlen(addr[i])), 0);
  for (i = 0; i < 3; ++i) {
    memset(buf, '#', sizeof buf);
    CHECK_EQ(VA_Config(sel[i], 0, buf, sizeof buf), strlen(addr[i]));
    CHECK_EQ(memcmp(buf, addr[i], strlen(addr[i])), 0);
    CHECK_EQ(buf[strlen(addr[i])], '#'); /* no NUL behind the text */
    /* Too small a buffer: filled, and -106. */
    memset(buf, '#', sizeof buf);
    CHECK_EQ(VA_Config(sel[i], 0, buf, 7), -106);
    CHECK_EQ(memcmp(buf, addr[i], 7), 0);
    CHECK_EQ(buf[7], '#');
  }
  /* Lengths outside 7 to 1024 are refused and change nothing. */
  CHECK_EQ(VA_Config(VA_CFG_DM_OPEN + 1, 0, (char*)"a:1", 6), -104);
  CHECK_EQ(VA_Config(VA_CFG_DM_OPEN + 1, 0, big, 1025), -104);
  CHECK_EQ(VA_Config(VA_CFG_DM_OPEN, 0, buf, sizeof buf), strlen(addr[0]));
  CHECK_EQ(VA_Config(VA_CFG_DM_OPEN + 1, 0, big, 1024), 0);
  CHECK_EQ(VA_Config(VA_CFG_DM_OPEN, 0, big, sizeof big), 1024);
  /* Cleared one by one. */
  for (i = 0; i < 3; ++i) {
    CHECK_EQ(VA_Config(sel[i] + 1, 0, i == 0 ? NULL : buf, 0), 0);
    for (j = 0; j < 3; ++j)
      CHECK_EQ(VA_Config(sel[j], 0, buf, sizeof buf) == 0, j <= i);
  }
}

static void SearchPath(void) {
  char buf[100];
  CHECK_EQ(VA_Config(VA_CFG_PATH, 0, buf, 1), -104);
  CHECK_EQ(VA_Config(VA_CFG_PATH + 1, 0, (char*)"a", 1), -104);
  /* Installed in its normal form. */
  CHECK_EQ(VA_Config(VA_CFG_PATH + 1, 0, (char*)" /d1 :: /d2 ", 12), 0);
  memset(buf, 0, sizeof buf);
  CHECK_EQ(VA_Config(VA_CFG_PATH, 0, buf, sizeof buf), 7);
  CHECK_STR(buf, "/d1:/d2");
  CHECK_EQ(VA_Config(VA_CFG_PATH, 0, buf, 3), -106);
  CHECK_EQ(VA_Config(VA_CFG_PATH + 1, 0, NULL, 0), 0);
  buf[0] = 'x';
  CHECK_EQ(VA_Config(VA_CFG_PATH, 0, buf, sizeof buf), 0);
  CHECK_EQ(buf[0], 0);
}

static void AamTable(void) {
  char table[256], back[256];
  int i;
  for (i = 0; i < 256; ++i) table[i] = (char)(255 - i);
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER, 0, back, 255), -104);
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER, 0, back, 257), -104);
  back[0] = 'x';
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER, 0, back, 256), 0);
  CHECK_EQ(back[0], 0);
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER + 1, 0, table, 255), -104);
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER + 1, 0, table, 256), 0);
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER, 0, back, 256), 256);
  CHECK_EQ(memcmp(table, back, 256), 0);
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER + 1, 0, NULL, 0), 0);
  CHECK_EQ(VA_Config(VA_CFG_AAMUPPER, 0, back, 256), 0);
}

/* VA_Config leaves the number of the last call for VA_GetErrorSubCode. */
static void KeepsTheSubCode(void) {
  CHECK_EQ(VA_TxtOpen("missing.txt", 11, 0, 0), -3);
  CHECK_EQ(VA_GetErrorSubCode(), ENOENT);
  CHECK_EQ(VA_Config(VA_CFG_COPYSIZE, 0, NULL, 0) > 0, 1);
  CHECK_EQ(VA_Config(36, 0, NULL, 0), -103);
  CHECK_EQ(VA_GetErrorSubCode(), ENOENT);
}

static void FilesByName(void) {
  Put("a.dat", "one\ntwo\n");
  CHECK_EQ(VA_CopyFile("a.dat", 5, "b.dat", 5), 1);
  CHECK_STR(Get("b.dat"), "one\ntwo\n");
  CHECK_EQ(VA_Rename("b.dat", 5, "c.dat", 5), 1);
  CHECK_EQ(Exists("b.dat"), 0);
  CHECK_STR(Get("c.dat"), "one\ntwo\n");
  /* A rename onto an existing file is refused and keeps both. */
  CHECK_EQ(VA_Rename("c.dat", 5, "a.dat", 5), -31);
  CHECK_EQ(Exists("c.dat"), 1);
  CHECK_EQ(VA_Erase("c.dat", 5), 1);
  CHECK_EQ(Exists("c.dat"), 0);
  /* The names need no NUL: only len characters are taken. */
  CHECK_EQ(VA_CopyFile("a.datXYZ", 5, "d.dat!", 5), 1);
  CHECK_STR(Get("d.dat"), "one\ntwo\n");
  /* A name that starts with $KEY is expanded first. */
  setenv("QORENV_ZADDIR", "d.dat", 1);
  CHECK_EQ(VA_Erase("$ZADDIR", 7), 1);
  CHECK_EQ(Exists("d.dat"), 0);
  /* Names that expand to nothing. */
  CHECK_EQ(VA_Erase("", 0), -17);
  CHECK_EQ(VA_Erase("   ", 3), -17);
  CHECK_EQ(VA_Rename("a.dat", 5, "", 0), -17);
  CHECK_EQ(VA_CopyFile("", 0, "x.dat", 5), -17);
  CHECK_EQ(VA_Erase(NULL, 4), -17);
  CHECK_EQ(Exists("a.dat"), 1);
  /* A copy that fails. */
  CHECK_EQ(VA_CopyFile("nothere.dat", 11, "x.dat", 5), -72);
  CHECK_EQ(Exists("x.dat"), 0);
}

static void Filepi(void) {
  VA_HANDLE list[4];
  VA_HANDLE shared, excl, closed;
  Put("s1.txt", "r1\n");
  Put("s2.txt", "r2\n");
  shared = VA_TxtOpen("s1.txt", 6, VA_OPEN_SHARE, 0);
  excl = VA_TxtOpen("s2.txt", 6, VA_OPEN_EXCL, 0);
  closed = VA_TxtOpen("s2.txt", 6, VA_OPEN_READ, 0);
  CHECK_EQ(shared > 0 && excl > 0 && closed > 0, 1);
  CHECK_EQ(VA_TxtClose(closed), 1);

  /* A closed handle or an address of the program is no handle: -5, and
   * nothing is held. */
  list[0] = shared;
  list[1] = closed;
  list[2] = 0;
  CHECK_EQ(VA_FilePI(list), -5);
  list[1] = (VA_HANDLE)&list[3];
  list[3] = 0x55;
  CHECK_EQ(VA_FilePI(list), -5);
  CHECK_EQ(list[3], 0x55);
  CHECK_EQ(VA_FilePIEnd(), 0);

  /* Only an exclusively opened file: no lock, nothing active. */
  list[0] = excl;
  list[1] = 0;
  CHECK_EQ(VA_FilePI(list), 1);
  CHECK_EQ(VA_FilePIEnd(), 0);

  /* A shared file (given twice) and the exclusive one. */
  list[0] = shared;
  list[1] = excl;
  list[2] = shared;
  list[3] = 0;
  CHECK_EQ(VA_FilePI(list), 1);
  CHECK_EQ(VA_FilePI(list), -153);
  list[0] = 0;
  CHECK_EQ(VA_FilePI(list), 1);
  CHECK_EQ(VA_FilePIEnd(), 1);
  CHECK_EQ(VA_FilePIEnd(), 0);
  CHECK_EQ(VA_TxtClose(shared), 1);
  CHECK_EQ(VA_TxtClose(excl), 1);
}

static void Sort(void) {
  const char* cmd = "in.srt,out.srt -1-3";
  const char* bad = "in.srt,nodir/out.srt -1-3";
  mkdir("tmp", 0777);
  setenv("TMPDIR", "tmp", 1);
  Put("in.srt", "ccc1\naaa2\nbbb3\n");
  CHECK_EQ(VA_Sort(cmd, (int32_t)strlen(cmd), NULL, 0), 1);
  CHECK_STR(Get("out.srt"), "aaa2\nbbb3\nccc1\n");
  /* The manager address is taken only with a length. */
  remove("out.srt");
  CHECK_EQ(VA_Sort(cmd, (int32_t)strlen(cmd), "x", 0), 1);
  CHECK_STR(Get("out.srt"), "aaa2\nbbb3\nccc1\n");
  /* The output cannot be created. */
  CHECK_EQ(VA_Sort(bad, (int32_t)strlen(bad), NULL, 0), -4);
  CHECK_EQ(VA_Sort("in.srt -1-3", 6, NULL, 0) < 0, 1);
}

int main(void) {
  char dir[] = "/tmp/va_files_capi_XXXXXX";
  if (mkdtemp(dir) == NULL || chdir(dir) != 0) return 2;
  setenv("QOR_EOR", "CRLF,NOAUTO", 1);
  FilepiBeforeTheStart();
  UnknownSelectors();
  EorFromTheStart();
  Flags();
  EorNumbers();
  CopySize();
  ManagerAddresses();
  SearchPath();
  AamTable();
  KeepsTheSubCode();
  FilesByName();
  Filepi();
  Sort();
  if (failures) fprintf(stderr, "%d checks failed (in %s)\n", failures, dir);
  return failures ? 1 : 0;
}
