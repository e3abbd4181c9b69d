#include <iostream>

#include "commands.h"
#include "kit_layout.h"
#include "project_template.h"

void add_new_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "new", "Write a minimal firmware project (CMakeLists.txt for the installed kit, main.c, README.md) into DIR");
  auto folder = std::make_shared<std::string>();
  command->add_option("DIR", *folder, "A new or empty folder for the project")->required();
  command->callback([folder] {
    devkit::write_new_project(*folder);
    const std::filesystem::path prefix = devkit::own_kit_prefix();
    std::cout << "Firmware project written to " << *folder << "; build it with\n"
              << "  cmake -S " << *folder << " -B " << *folder << "/build -DCMAKE_PREFIX_PATH="
              << (prefix.empty() ? "<kit prefix>" : prefix.string()) << "\n"
              << "  cmake --build " << *folder << "/build\n"
              << "and run build/device.bin as its README.md says.\n";
  });
}
