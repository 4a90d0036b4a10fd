/* A stand-alone program on a text file through the VA_ calls: it prepares a
 * file of fixed-length records, writes records in sequence and by number,
 * reads them back in sequence and by number, updates and deletes one, and
 * prints what each call gave. Run it in an empty directory. */
#include <stdio.h>
#include <string.h>

#include "va_api.h"

static void Show(const char* what, long long result) {
  printf("%-44s -> %lld\n", what, result);
}

int main(void) {
  const char* name = "example.txt";
  const char* records[] = {"apple", "banana", "cherry", "damson"};
  char buf[64];
  int32_t r;
  int i;

  /* The first call starts the library (ini file "dizuzeru.ini", if any). */
  VA_HANDLE h = VA_TxtPrep(name, (int32_t)strlen(name), VA_FIXED | VA_EOR_LF | VA_OPEN_EXCL, 12);
  Show("VA_TxtPrep example.txt (fixed, 12 wide)", h > 0 ? 1 : h);
  if (h <= 0) return 1;
  for (i = 0; i < 4; ++i) {
    char what[64];
    snprintf(what, sizeof what, "VA_TxtWrite \"%s\" (next record)", records[i]);
    Show(what, VA_TxtWrite(h, records[i], (int32_t)strlen(records[i]), VA_POS_NEXT));
  }
  Show("VA_TxtWrite \"elderberry\" as record 4", VA_TxtWrite(h, "elderberry", 10, 4));
  Show("VA_TxtWrite \"fig\" as record 1 (replaces it)", VA_TxtWrite(h, "fig", 3, 1));
  Show("VA_PositEndOfFile", VA_PositEndOfFile(h));
  Show("VA_TxtClose", VA_TxtClose(h));

  h = VA_TxtOpen(name, (int32_t)strlen(name), VA_FIXED | VA_OPEN_EXCL, 12);
  Show("VA_TxtOpen example.txt", h > 0 ? 1 : h);
  if (h <= 0) return 1;
  printf("reading in sequence:\n");
  while ((r = VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT)) > 0)
    printf("  record %lld: \"%s\" (result %d)\n", (long long)VA_GetFilePosit(h, 2), buf, r);
  Show("VA_TxtRead at the end of file", r);

  r = VA_TxtRead(h, buf, sizeof buf, 2);
  printf("VA_TxtRead record 2: \"%s\" (result %d)\n", buf, r);
  Show("VA_TxtUpdate record 2 with \"CHERRY\"", VA_TxtUpdate(h, "CHERRY", 6));
  r = VA_TxtRead(h, buf, sizeof buf, 1);
  printf("VA_TxtRead record 1: \"%s\" (result %d)\n", buf, r);
  Show("VA_TxtDeleteLast (deletes record 1)", VA_TxtDeleteLast(h));
  Show("VA_TxtRead record 1 (deleted)", VA_TxtRead(h, buf, sizeof buf, 1));
  Show("VA_TxtRead record 9 (beyond the end)", VA_TxtRead(h, buf, sizeof buf, 9));
  Show("VA_TxtRead on a closed handle", (VA_TxtClose(h), VA_TxtRead(h, buf, sizeof buf, 0)));

  h = VA_TxtOpen("missing.txt", 11, 0, 0);
  printf("%-44s -> %lld (detail %d)\n", "VA_TxtOpen missing.txt", (long long)h,
         VA_GetErrorSubCode());

  h = VA_TxtOpen(name, (int32_t)strlen(name), VA_FIXED | VA_OPEN_READ, 12);
  printf("reading again after the changes:\n");
  while ((r = VA_TxtRead(h, buf, sizeof buf, VA_POS_NEXT)) > 0) printf("  \"%s\"\n", buf);
  VA_TxtClose(h);
  return 0;
}
