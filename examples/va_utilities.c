/* The utilities from a program: a data file sorted with VA_Sort, then an ISI
 * index built on it with VA_Index and an AAM index with VA_Aamdex; the ISI
 * index is read back in key order. */
#include <stdio.h>
#include <string.h>

#include "va_api.h"

static int Run(const char* what, int32_t (*call)(const char*, int32_t, const char*, int32_t),
               const char* cmd) {
  int32_t r = call(cmd, (int32_t)strlen(cmd), NULL, 0);
  printf("%s %s: %d\n", what, cmd, (int)r);
  return r == 1;
}

int main(void) {
  static const char* recs[] = {"C003 Carol", "A001 Alice", "B002 Brian", "D004 Diana"};
  char buf[64];
  size_t i;
  FILE* f = fopen("people.txt", "w");
  if (f == NULL) return 1;
  for (i = 0; i < 4; ++i) fprintf(f, "%s\n", recs[i]);
  fclose(f);
  if (!Run("VA_Sort", VA_Sort, "people.txt,sorted.txt -1-4")) return 1;
  if (!Run("VA_Index", VA_Index, "people.txt,people.isi -6-10")) return 1;
  if (!Run("VA_Aamdex", VA_Aamdex, "people.txt,people.aam -6-10")) return 1;
  {
    VA_HANDLE h = VA_IsiOpen("people.isi", 10, VA_OPEN_READ);
    if (h <= 0) return 1;
    while (VA_IsiReadKS(h, buf, sizeof buf) > 0) printf("  by name: %s\n", buf);
    VA_IsiClose(h);
  }
  return 0;
}
