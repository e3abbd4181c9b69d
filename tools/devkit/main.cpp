// devkit: the firmware developer's companion to the device runner.
#include <iostream>
#include <new>

#include "commands.h"
#include "exit_codes.h"
#include "kit_layout.h"
#include "pkcs11_token.h"
#include "standard_output.h"
#include "stop_signals.h"

namespace {

int run_command(int argc, char** argv) {
  CLI::App app{"devkit: make, sign and inspect device containers and firmware images"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "devkit " DEVKIT_VERSION);
  // Before the commands: each of them takes the footer over.
  app.footer(devkit::exit_code_table);
  add_keygen_command(app);
  add_keys_command(app);
  add_attach_signatures_command(app);
  add_image_command(app);
  add_container_command(app);
  add_inspect_command(app);
  add_symbolize_command(app);
  add_lz_command(app);
  add_ide_command(app);
  add_debug_command(app);
  add_powercut_command(app);
  add_boot_command(app);
  add_fuzz_command(app);
  add_new_command(app);
  devkit::default_to_kit_keys(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // a command's own exit code; the command has said why
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? devkit::exit_done : devkit::exit_usage;
  } catch (const devkit::Refused& e) {
    std::cerr << "devkit: " << e.what() << "\n";
    return devkit::exit_refused;
  } catch (const devkit::Stopped& stop) {
    return 128 + stop.signal;  // what devkit started is ended, its folders removed
  } catch (const std::bad_alloc&) {
    // Like a refusal: the output files are staged, so none is left half written.
    std::cerr << "devkit: out of memory\n";
    return devkit::exit_refused;
  } catch (const std::exception& e) {
    std::cerr << "devkit: " << e.what() << "\n";
    return devkit::exit_refused;
  }
  return devkit::exit_done;
}

}  // namespace

int main(int argc, char** argv) {
  devkit::take_environment_pin();  // before any command, thread or program started
  return devkit::with_standard_output_written(run_command(argc, argv));
}
