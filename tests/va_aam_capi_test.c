/* A stand-alone C program that uses only the public header, linked with the
 * shared library and the plain host as a user links it: it prepares an AAM
 * index over a customer file, finds records by fragments of their fields
 * forwards and backwards, changes them, and reopens the files. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "va_api.h"

#include "capi_check.h"

/* Name (1-12), city (13-22), customer number (23-28): 28 characters. */
static const char* customers[] = {
    "Miller      Hamburg   100001",
    "Millerson   Bremen    100002",
    "Schmidt     Hamburg   100003",
    "Amiller     Hanover   100004",
};

static int32_t Find(VA_HANDLE h, const char* key, char* buf, int32_t size, int last) {
  int32_t n = (int32_t)strlen(key);
  return last ? VA_AamReadLast(h, buf, size, key, n) : VA_AamRead(h, buf, size, key, n);
}

static void Customers(void) {
  char buf[64];
  int i;
  const char* keys = "1-12,13-22,23-28 U";
  VA_HANDLE h = VA_AamPrep("cust.txt", 8, "cust.aam", 8, 28, keys, (int32_t)strlen(keys),
                           VA_EOR_LF | VA_OPEN_EXCL | VA_FIXED);
  CHECK_EQ(h > 0, 1);
  for (i = 0; i < 4; ++i) CHECK_EQ(VA_AamWrite(h, customers[i], 28), 29);

  /* Every name that contains "iller", in file order; upper-case keys. */
  CHECK_EQ(Find(h, "01Filler", buf, sizeof buf, 0), 29);
  CHECK_STR(buf, customers[0]);
  CHECK_EQ(VA_AamReadKG(h, buf, sizeof buf), 29);
  CHECK_STR(buf, customers[1]);
  CHECK_EQ(VA_AamReadKG(h, buf, sizeof buf), 29);
  CHECK_STR(buf, customers[3]);
  CHECK_EQ(VA_AamReadKG(h, buf, sizeof buf), 0);

  /* Names that start with "mil" in cities that start with "ham". */
  CHECK_EQ(Find(h, "01Lmil\r02Lham", buf, sizeof buf, 0), 29);
  CHECK_STR(buf, customers[0]);
  CHECK_EQ(VA_AamReadKG(h, buf, sizeof buf), 0);

  /* Backwards from the last Hamburg customer. */
  CHECK_EQ(Find(h, "02XHAMBURG", buf, sizeof buf, 1), 29);
  CHECK_STR(buf, customers[2]);
  CHECK_EQ(VA_AamReadKGP(h, buf, sizeof buf), 29);
  CHECK_STR(buf, customers[0]);
  CHECK_EQ(VA_AamReadKGP(h, buf, sizeof buf), 0);

  /* A customer moves; another leaves. */
  CHECK_EQ(Find(h, "03X100002", buf, sizeof buf, 0), 29);
  CHECK_EQ(VA_AamUpdate(h, "Millerson   Hamburg   100002", 28), 29);
  CHECK_EQ(Find(h, "03X100003", buf, sizeof buf, 0), 29);
  CHECK_EQ(VA_AamDelete(h), 1);
  CHECK_EQ(VA_AamClose(h), 1);

  h = VA_AamOpen("cust.aam", 8, 0, VA_OPEN_READ);
  CHECK_EQ(h > 0, 1);
  CHECK_EQ(Find(h, "02Fambu", buf, sizeof buf, 0), 29);
  CHECK_STR(buf, customers[0]);
  CHECK_EQ(VA_AamReadKG(h, buf, sizeof buf), 29);
  CHECK_STR(buf, "Millerson   Hamburg   100002");
  CHECK_EQ(VA_AamReadKG(h, buf, sizeof buf), 0);
  CHECK_EQ(Find(h, "01Fschm", buf, sizeof buf, 0), 0);
  /* A Read open changes nothing. */
  CHECK_EQ(VA_AamWrite(h, customers[2], 28), -26);
  /* Errors of the key text. */
  CHECK_EQ(Find(h, "04Fabc", buf, sizeof buf, 0), -43);
  CHECK_EQ(Find(h, "01Zabc", buf, sizeof buf, 0), -42);
  CHECK_EQ(VA_AamClose(h), 1);
  CHECK_EQ(VA_AamClose(h), -5);
}

int main(void) {
  char tmpl[] = "/tmp/va_aam_capi_XXXXXX";
  char* dir = mkdtemp(tmpl);
  if (dir == NULL || chdir(dir) != 0) return 2;
  Customers();
  unlink("cust.txt");
  unlink("cust.aam");
  if (chdir("/") == 0) rmdir(dir);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
