// devrunner: runs a device's firmware natively, from its container file.
#include <cstdlib>

#include "boot_controller.h"
#include "forked_run.h"
#include "platform.h"
#include "power_cut.h"
#include "snapshot_boot.h"

int main(int argc, char** argv) {
  platform::set_arguments(argc, argv);
  if (!start_power_cut(std::getenv(power_cut_variable))) return 1;
  if (!start_snapshot_boots()) return 1;
  const int status = run_device();
  finish_power_cut();
  end_forked_run(status);
  return status;
}
