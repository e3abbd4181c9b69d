/* Compiled, with coverage, as aux.c (copied into the build folder: a checkout
 * on Windows could not hold a file of that name), so that the firmware holds
 * the counters of an object whose .gcda name Windows keeps for a device. */
void device_named_function(void) {}
