// A complete firmware without imports (its entry is cdecl, which the runner
// also calls correctly), the base of the bad-input cases.
unsigned char scratch[8192];

void device_main(unsigned boot_state) { scratch[boot_state % sizeof scratch] = 1; }
