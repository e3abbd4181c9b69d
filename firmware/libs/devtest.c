/* The test library that the import test firmware binds to: one stdcall
 * export under its plain name, built as an i386 shared object for the Linux
 * runner and as an i686 DLL for devrunner.exe. */
#include <stdint.h>

__attribute__((stdcall)) uint32_t devtest_add(uint32_t a, uint32_t b) { return a + b; }
