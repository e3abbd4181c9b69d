#pragma once
// Imports for the harnesses that link or load firmware: host services that are
// never called, only bound, so that imports of the host module resolve to
// these addresses, and library loads that always fail, so that no input can
// make a harness load a library.

#include <iterator>

#include "imports.h"
#include "platform.h"

inline char fake_service_bodies[4];
inline const HostService fake_host_services[] = {
    {"CommitAddr", &fake_service_bodies[0]},
    {"GetLibBasePath", &fake_service_bodies[1]},
    {"VistalEnable", &fake_service_bodies[2]},
    {"GetBootMode", &fake_service_bodies[3]},
};

inline void install_fake_imports() {
  install_host_services(fake_host_services, std::size(fake_host_services));
  platform::fail_after(platform::Operation::load_module, 0);
}
