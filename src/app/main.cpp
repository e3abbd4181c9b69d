// devrunner: runs a device's firmware natively, from its container file.
#include <cstdlib>

#include "boot_controller.h"
#include "platform.h"
#include "power_cut.h"

int main(int argc, char** argv) {
  platform::set_arguments(argc, argv);
  if (!start_power_cut(std::getenv(power_cut_variable))) return 1;
  const int status = run_device();
  finish_power_cut();
  return status;
}
