/* A stand-alone C program that uses only the public header, linked with the
 * shared library and the plain host as a user links it: it prepares an ISI
 * file over a data file, writes, reads by key and in key order both ways,
 * updates, deletes in all four ways, inserts a key, and reopens the file. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "va_api.h"

#include "capi_check.h"

#define RECLEN 16

/* A record: the key in columns 1-4, a blank, the text, blanks to 16. */
static const char* Rec(const char* key, const char* text) {
  static char r[RECLEN + 1];
  snprintf(r, sizeof r, "%-4s %-11s", key, text);
  return r;
}

static int Write(VA_HANDLE h, const char* key, const char* text) {
  return VA_IsiWrite(h, Rec(key, text), RECLEN, NULL, 0);
}

static void PrepareWriteRead(void) {
  char buf[64];
  VA_HANDLE h = VA_IsiPrep("cust.dat", 8, "cust.isi", 8, RECLEN, "1-4", 0,
                           VA_OPEN_EXCL | VA_FIXED);
  if (h <= 0) {
    fprintf(stderr, "prepare failed: %ld (%d)\n", (long)h, VA_GetErrorSubCode());
    ++failures;
    return;
  }
  CHECK_EQ(Write(h, "mmmm", "middle"), RECLEN + 1);
  CHECK_EQ(Write(h, "aaaa", "first"), RECLEN + 1);
  CHECK_EQ(Write(h, "zzzz", "last"), RECLEN + 1);
  CHECK_EQ(Write(h, "mmmm", "again"), RECLEN + 1);

  /* By key: the first of equal keys. */
  CHECK_EQ(VA_IsiRead(h, buf, sizeof buf, "mmmm", 4), RECLEN + 1);
  CHECK_STR(buf, Rec("mmmm", "middle"));
  CHECK_EQ(VA_IsiReadKS(h, buf, sizeof buf), RECLEN + 1);
  CHECK_STR(buf, Rec("mmmm", "again"));
  CHECK_EQ(VA_IsiReadKey(h, buf, 4), 4);
  CHECK_EQ(memcmp(buf, "mmmm", 4), 0);
  CHECK_EQ(VA_IsiReadKS(h, buf, sizeof buf), RECLEN + 1);
  CHECK_STR(buf, Rec("zzzz", "last"));
  CHECK_EQ(VA_IsiReadKS(h, buf, sizeof buf), 0);
  /* Backwards from past the end. */
  CHECK_EQ(VA_IsiReadKP(h, buf, sizeof buf), RECLEN + 1);
  CHECK_STR(buf, Rec("zzzz", "last"));
  CHECK_EQ(VA_IsiReadKP(h, buf, sizeof buf), RECLEN + 1);
  CHECK_EQ(VA_IsiReadKP(h, buf, sizeof buf), RECLEN + 1);
  CHECK_EQ(VA_IsiReadKP(h, buf, sizeof buf), RECLEN + 1);
  CHECK_STR(buf, Rec("aaaa", "first"));
  CHECK_EQ(VA_IsiReadKP(h, buf, sizeof buf), 0);

  /* A missing key: no record, and the next read gives the next key. */
  CHECK_EQ(VA_IsiRead(h, buf, sizeof buf, "bbbb", 4), 0);
  CHECK_EQ(VA_IsiReadKS(h, buf, sizeof buf), RECLEN + 1);
  CHECK_STR(buf, Rec("mmmm", "middle"));

  /* Update the current record, then delete it (current). */
  CHECK_EQ(VA_IsiUpdate(h, Rec("mmmm", "changed"), RECLEN), RECLEN + 1);
  CHECK_EQ(VA_IsiRead(h, buf, sizeof buf, "mmmm", 4), RECLEN + 1);
  CHECK_STR(buf, Rec("mmmm", "changed"));
  CHECK_EQ(VA_IsiDeleteD(h, NULL, 0), 1);
  CHECK_EQ(VA_IsiRead(h, buf, sizeof buf, "mmmm", 4), RECLEN + 1);
  CHECK_STR(buf, Rec("mmmm", "again"));

  /* Key only, then the key back under another name; then record and key. */
  CHECK_EQ(VA_IsiDeleteK(h, "zzzz", 4), 1);
  CHECK_EQ(VA_IsiRead(h, buf, sizeof buf, "zzzz", 4), 0);
  CHECK_EQ(VA_IsiInsert(h, "yyyy", 4), 1);
  CHECK_EQ(VA_IsiRead(h, buf, sizeof buf, "yyyy", 4), RECLEN + 1);
  CHECK_STR(buf, Rec("zzzz", "last"));
  CHECK_EQ(VA_IsiDelete(h, "aaaa", 4), 1);
  CHECK_EQ(VA_IsiDelete(h, "aaaa", 4), 0);
  CHECK_EQ(VA_IsiClose(h), 1);
}

static void ReopenShared(void) {
  char buf[64];
  uint32_t info[2];
  VA_HANDLE h = VA_IsiOpen("cust.isi", 8, VA_OPEN_SHARE);
  if (h <= 0) {
    fprintf(stderr, "open failed: %ld (%d)\n", (long)h, VA_GetErrorSubCode());
    ++failures;
    return;
  }
  CHECK_EQ(VA_IsiInfo(h, info, sizeof info), 1);
  CHECK_EQ(info[0], 2); /* keys: mmmm again, yyyy */
  CHECK_EQ(VA_IsiRead(h, buf, sizeof buf, "", 0), 0);
  CHECK_EQ(VA_IsiReadKS(h, buf, sizeof buf), RECLEN + 1);
  CHECK_STR(buf, Rec("mmmm", "again"));
  CHECK_EQ(VA_IsiReadKS(h, buf, sizeof buf), RECLEN + 1);
  CHECK_STR(buf, Rec("zzzz", "last"));
  CHECK_EQ(VA_IsiReadKS(h, buf, sizeof buf), 0);
  /* The slot of a deleted record is taken by the next record. */
  CHECK_EQ(Write(h, "cccc", "reused"), RECLEN + 1);
  CHECK_EQ(VA_IsiClose(h), 1);
}

static void Refusals(void) {
  char buf[8];
  CHECK_EQ(VA_IsiRead(12345, buf, sizeof buf, "k", 1), -5);
  CHECK_EQ(VA_IsiPrep("x.dat", 5, "x.isi", 5, 10, "", 0, VA_OPEN_EXCL), -21);
  CHECK_EQ(VA_IsiPrep("x.dat", 5, "x.isi", 5, 10, "1-4,3-6", 0, VA_OPEN_EXCL), -21);
  CHECK_EQ(VA_GetErrorSubCode(), 24);
  CHECK_EQ(VA_IsiPrep("x.dat", 5, "x.isi", 5, 40000, "1-4", 0, VA_OPEN_EXCL), -1);
  CHECK_EQ(VA_IsiOpen("none.isi", 8, VA_OPEN_SHARE), -4);
}

int main(void) {
  char tmpl[] = "/tmp/va_isi_capi_XXXXXX";
  char* dir = mkdtemp(tmpl);
  long size;
  FILE* f;
  if (dir == NULL || chdir(dir) != 0) return 2;
  PrepareWriteRead();
  ReopenShared();
  Refusals();
  /* Four slots of 17 bytes: the deleted one in the middle was reused. */
  f = fopen("cust.dat", "rb");
  size = -1;
  if (f) {
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
  }
  CHECK_EQ(size, 4 * (RECLEN + 1));
  unlink("cust.dat");
  unlink("cust.isi");
  unlink("x.dat");
  unlink("x.isi");
  if (chdir("/") == 0) rmdir(dir);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
