/* A stand-alone program on an ISI indexed file through the VA_ calls: it
 * prepares an index (key: columns 1-8) over a data file of fixed-length
 * records, writes records in no particular order, reads some by key, walks
 * them in key order both ways, deletes one and prints what each call gave.
 * Run it in an empty directory. */
#include <stdio.h>
#include <string.h>

#include "va_api.h"

static void Show(const char* what, long long result) {
  printf("%-44s -> %lld\n", what, result);
}

int main(void) {
  const char* records[] = {"SMITH    London  ", "ADAMS    Paris   ", "MILLER   Oslo    ",
                           "BAKER    Madrid  ", "ADAMS    Rome    "};
  char buf[64];
  int32_t r;
  int i;

  /* The first call starts the library (ini file "dizuzeru.ini", if any). */
  VA_HANDLE h = VA_IsiPrep("people.dat", 10, "people.isi", 10, 17, "1-8", 0,
                           VA_FIXED | VA_EOR_LF | VA_OPEN_EXCL);
  Show("VA_IsiPrep people.dat, people.isi, key 1-8", h > 0 ? 1 : h);
  if (h <= 0) return 1;
  for (i = 0; i < 5; ++i) {
    char what[64];
    snprintf(what, sizeof what, "VA_IsiWrite \"%.16s\"", records[i]);
    Show(what, VA_IsiWrite(h, records[i], 17, NULL, 0));
  }

  r = VA_IsiRead(h, buf, sizeof buf, "MILLER", 6);
  Show("VA_IsiRead key MILLER", r);
  if (r > 0) printf("   \"%s\"\n", buf);
  r = VA_IsiRead(h, buf, sizeof buf, "JONES", 5);
  Show("VA_IsiRead key JONES (none)", r);
  r = VA_IsiReadKS(h, buf, sizeof buf);
  Show("VA_IsiReadKS (the key after JONES)", r);
  if (r > 0) printf("   \"%s\"\n", buf);

  printf("in key order:\n");
  VA_IsiRead(h, buf, sizeof buf, "", 0);
  while ((r = VA_IsiReadKS(h, buf, sizeof buf)) > 0) printf("   \"%s\"\n", buf);
  printf("backwards:\n");
  while ((r = VA_IsiReadKP(h, buf, sizeof buf)) > 0) printf("   \"%s\"\n", buf);

  Show("VA_IsiDelete key BAKER", VA_IsiDelete(h, "BAKER", 5));
  Show("VA_IsiRead key BAKER", VA_IsiRead(h, buf, sizeof buf, "BAKER", 5));
  Show("VA_IsiClose", VA_IsiClose(h));
  return 0;
}
