/* A stand-alone C program that uses only the public header, linked with the
 * shared library and the plain host as a user links it: it drives the text
 * calls end to end in a fresh directory and checks the bytes on disk. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "va_api.h"

#include "capi_check.h"

/* Globals of the program that share names with objects the library exports:
 * the library keeps using its own storage and leaves these alone. */
char buffer[4] = "abc";
int A = 7;

/* The whole file, NUL-terminated; its length in *n. */
static char* Slurp(const char* name, long* n) {
  static char data[4096];
  FILE* f = fopen(name, "rb");
  *n = -1;
  data[0] = 0;
  if (f == NULL) return data;
  *n = (long)fread(data, 1, sizeof data - 1, f);
  data[*n] = 0;
  fclose(f);
  return data;
}

/* Handles that are not open are refused, and do not start the library; the
 * first open does, and reports the operating system's error number. */
static void BadHandlesBeforeTheStart(void) {
  char buf[8] = "x";
  CHECK_EQ(VA_TxtRead(12345, buf, sizeof buf, VA_POS_NEXT), -5);
  CHECK_EQ(ZadAdezadActive, 0);
  CHECK_EQ(VA_GetErrorSubCode(), 0);
  CHECK_EQ(VA_TxtClose(0), -5);
  CHECK_EQ(VA_GetFilePosit(-1, 0), -5);
  CHECK_EQ(VA_TxtDeleteLast((VA_HANDLE)buf), -5);
  CHECK_EQ(ZadAdezadActive, 0);
  CHECK_EQ(VA_TxtOpen("missing.txt", 11, 0, 0), -3);
  CHECK_EQ(ZadAdezadActive, 1);
  CHECK_EQ(VA_GetErrorSubCode(), ENOENT);
  CHECK_EQ(VA_TxtWrite(777, "ab", 2, VA_POS_NEXT), -5);
  CHECK_EQ(VA_GetErrorSubCode(), 0);
}

/* Variable-length records written in sequence and read back. */
static void VariableRecords(void) {
  const char* recs[] = {"alpha", "beta", "gamma"};
  char buf[64];
  long n;
  int i;
  VA_HANDLE h = VA_TxtPrep("cust.txt", 8, VA_EOR_LF | VA_OPEN_EXCL, 0);
  CHECK_EQ(h > 0, 1);
  CHECK_EQ(ZadAdezadActive, 1);
  for (i = 0; i < 3; ++i)
    CHECK_EQ(VA_TxtWrite(h, recs[i], (int32_t)strlen(recs[i]), VA_POS_NEXT),
             (long long)strlen(recs[i]));
  CHECK_EQ(VA_TxtClose(h), 1);
  CHECK_STR(Slurp("cust.txt", &n), "alpha\nbeta\ngamma\n");
  /* The closed handle is gone. */
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), -5);

  h = VA_TxtOpen("cust.txt", 8, VA_OPEN_EXCL, 0);
  CHECK_EQ(h > 0, 1);
  for (i = 0; i < 3; ++i) {
    CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), (long long)strlen(recs[i]) + 1);
    CHECK_STR(buf, recs[i]);
  }
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 0);
  CHECK_STR(buf, "");
  /* From the start again, with a buffer that holds three characters: the
   * rest of the record is passed over. */
  CHECK_EQ(VA_RepositFile(h, 0, 0), 1);
  CHECK_EQ(VA_TxtRead(h, buf, 4, VA_POS_NEXT), 4);
  CHECK_STR(buf, "alp");
  CHECK_EQ(VA_TxtRead32(h, buf, sizeof buf, 0xFFFFFFFFu), 5);
  CHECK_STR(buf, "beta");
  /* A buffer too small for anything still reads the record. */
  CHECK_EQ(VA_TxtRead(h, NULL, 0, VA_POS_NEXT), 1);
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 0);
  /* Writes need a buffer of two characters or more; deletes fixed records. */
  CHECK_EQ(VA_TxtWrite(h, NULL, 5, VA_POS_EOF), -47);
  CHECK_EQ(VA_TxtWrite(h, "x", 1, VA_POS_EOF), -47);
  CHECK_EQ(VA_TxtWrite32(h, "", 0, 0xFFFFFFFFu), -47);
  CHECK_EQ(VA_TxtUpdate(h, NULL, 4), -47);
  CHECK_EQ(VA_TxtUpdate(h, "y", 1), -47);
  CHECK_EQ(VA_TxtDelete(h, 0), -66);
  CHECK_EQ(VA_PositEndOfFile(h), 17);
  CHECK_EQ(VA_TxtWrite(h, "delta", 5, VA_POS_EOF), 5);
  CHECK_EQ(VA_TxtClose(h), 1);
  CHECK_STR(Slurp("cust.txt", &n), "alpha\nbeta\ngamma\ndelta\n");
}

/* Fixed-length records by number: padding, positions, delete, WEOF. */
static void FixedRecords(void) {
  char buf[64];
  long n;
  const char* data;
  VA_HANDLE h = VA_TxtPrep("fix.txt", 7, VA_FIXED | VA_EOR_CRLF | VA_OPEN_EXCL, 10);
  CHECK_EQ(h > 0, 1);
  CHECK_EQ(VA_TxtWrite(h, "aaa", 3, 0), 3);
  CHECK_EQ(VA_TxtWrite(h, "bbb", 3, 1), 3);
  CHECK_EQ(VA_TxtWrite32(h, "ccc", 3, 2), 3);
  CHECK_EQ(VA_Flush(h), 1);
  data = Slurp("fix.txt", &n);
  CHECK_EQ(n, 36);
  CHECK_EQ(memcmp(data, "aaa       \r\nbbb       \r\nccc       \r\n", 36), 0);

  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, 1), 11);
  CHECK_STR(buf, "bbb       ");
  CHECK_EQ(VA_GetFilePosit(h, 2), 1);   /* the record read, as a number */
  CHECK_EQ(VA_GetFilePosit32(h, 1), 12); /* its start, as a position */
  /* Update the record read (its first characters), then delete it: the
   * record last read goes, not the one after it. */
  CHECK_EQ(VA_TxtUpdate(h, "BB", 2), 2);
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, 1), 11);
  CHECK_STR(buf, "BBb       ");
  CHECK_EQ(VA_TxtDeleteLast(h), 1);
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, 1), -44);
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, 2), 11);
  CHECK_STR(buf, "ccc       ");
  CHECK_EQ(VA_TxtDelete32(h, 7), -68);
  /* Sequential reads pass over the deleted record. */
  CHECK_EQ(VA_RepositFile(h, 0, 2), 1);
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 11);
  CHECK_STR(buf, "aaa       ");
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 11);
  CHECK_STR(buf, "ccc       ");
  /* Positions: the end of file, and beyond it. */
  CHECK_EQ(VA_PositEndOfFile32(h), 36);
  CHECK_EQ(VA_RepositFile(h, 36, 0), 1);
  CHECK_EQ(VA_RepositFile32(h, 100, 0), 0);
  /* The 32-bit reposition takes every value as a position; the other 32-bit
   * calls take the highest four as the sequential numbers. */
  CHECK_EQ(VA_RepositFile32(h, 0xFFFFFFFFu, 0), 0);
  CHECK_EQ(VA_GetFilePosit(h, 0), 4294967295LL);
  CHECK_EQ(VA_TxtDelete32(h, 0xFFFFFFFFu), -68);
  CHECK_EQ(VA_RepositFile(h, 0, 2), 1);
  CHECK_EQ(VA_TxtRead32(h, buf, sizeof buf, 0xFFFFFFFFu), 11);
  CHECK_STR(buf, "aaa       ");
  CHECK_EQ(VA_WriteEndOfFile(h, 2), 1);
  CHECK_EQ(VA_Flush(h), 1);
  Slurp("fix.txt", &n);
  CHECK_EQ(n, 24);
  /* The end of file at the current position: behind the record read. */
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, 0), 11);
  CHECK_EQ(VA_WriteEndOfFile32(h, 0xFFFFFFFFu), 1);
  CHECK_EQ(VA_PositEndOfFile(h), 12);
  CHECK_EQ(VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT), 0);
  CHECK_EQ(VA_TxtClose(h), 1);
  data = Slurp("fix.txt", &n);
  CHECK_EQ(n, 12);
  CHECK_EQ(memcmp(data, "aaa       \r\n", 12), 0);
}

/* Errors of the opens. */
static void OpenErrors(void) {
  char longName[600];
  memset(longName, 'n', sizeof longName);
  CHECK_EQ(VA_TxtOpen("missing.txt", 11, 0, 0), -3);
  CHECK_EQ(VA_GetErrorSubCode(), ENOENT);
  CHECK_EQ(VA_TxtOpen(longName, (int32_t)sizeof longName, 0, 0), -11);
  CHECK_EQ(VA_TxtOpen("cust.txt", -1, 0, 0), -11);
  /* A text whose end-of-record form differs from the one asked for. */
  CHECK_EQ(VA_TxtOpen("fix.txt", 7, VA_EOR_LF, 0), -19);
}

int main(void) {
  char tmpl[] = "/tmp/va_capi_XXXXXX";
  char* dir = mkdtemp(tmpl);
  FILE* ini;
  if (dir == NULL || chdir(dir) != 0) return 2;
  /* The library's ini file: LF by default, with the form of existing files
   * detected at open. */
  ini = fopen("dizuzeru.ini", "w");
  if (ini == NULL) return 2;
  fputs("[environment]\nQOR_EOR=LF\n", ini);
  fclose(ini);
  BadHandlesBeforeTheStart();
  VariableRecords();
  FixedRecords();
  OpenErrors();
  CHECK_STR(buffer, "abc");
  CHECK_EQ(A, 7);
  unlink("cust.txt");
  unlink("fix.txt");
  unlink("dizuzeru.ini");
  if (chdir("/") == 0) rmdir(dir);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
