// devrunner: runs a device's firmware natively, from its container file.
#include "boot_controller.h"
#include "platform.h"

int main(int argc, char** argv) {
  platform::set_arguments(argc, argv);
  return run_device();
}
