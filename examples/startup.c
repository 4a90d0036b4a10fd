/* Starts the library with host blocks of its own and shows an error code. */
#include <stdio.h>
#include <stdint.h>

extern uint32_t FhStartup(uint32_t version, void* global, void* user);
extern uint16_t FhIOErr(void);

int main(void) {
  printf("FhStartup with version 52 gives %u (wrong version)\n",
         FhStartup(52, (void*)1, (void*)1));
  printf("FhStartup without blocks gives %u\n", FhStartup(53, 0, 0));
  return 0;
}
