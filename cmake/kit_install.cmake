# The host flavour's part of the installed kit: devkit, what a firmware
# includes and may compile in, the development key set, devrunner.exe's
# launcher and the CMake package.
# The 32-bit flavours install their runners into the same prefix (see
# scripts/install-kit.sh); nothing installed refers back to this tree.

install(TARGETS devkit RUNTIME DESTINATION bin)
install(SCRIPT cmake/split_debug_info.cmake)
install(FILES firmware/include/device_host.h firmware/include/device_report.h firmware/lib/report.h
        DESTINATION include/devrunner)
install(FILES firmware/lib/report.c firmware/lib/gcov_merge.c DESTINATION share/devrunner/firmware)
# Always the repository's public development set, whatever DEVRUNNER_KEYS_DIR
# this build was given: a private key set never goes into a kit. Its README
# says what they are. devkit finds them relative to its own folder.
install(FILES keys/dev/README.md keys/dev/certificate.pem keys/dev/spec.pem keys/dev/firmware.pem
              keys/dev/runner-keys.txt
        DESTINATION share/devrunner/keys/development)
# devrunner.exe's launcher, which runs it under 32-bit wine with what
# scripts/setup.sh prepares on the machine.
install(PROGRAMS scripts/wine32-run DESTINATION bin RENAME devrunner-wine)

# The CMake package, versioned as this project: a request for the same major
# version up to this one is met. The oldest CMake it works with stands here
# and in the project template's cmake_minimum_required, which the kit's test
# holds to the same; the newest is the one whose policies it was tested under.
include(CMakePackageConfigHelpers)
set(DEVICE_FIRMWARE_CMAKE_MINIMUM 3.21)
set(DEVICE_FIRMWARE_CMAKE_TESTED 3.25)
set(package_dir "${CMAKE_CURRENT_BINARY_DIR}/DeviceFirmware")
configure_package_config_file(cmake/DeviceFirmware/DeviceFirmwareConfig.cmake.in
                              "${package_dir}/DeviceFirmwareConfig.cmake"
                              INSTALL_DESTINATION lib/cmake/DeviceFirmware)
write_basic_package_version_file("${package_dir}/DeviceFirmwareConfigVersion.cmake"
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES "${package_dir}/DeviceFirmwareConfig.cmake" "${package_dir}/DeviceFirmwareConfigVersion.cmake"
              cmake/DeviceFirmware/DeviceFirmware.cmake
        DESTINATION lib/cmake/DeviceFirmware)
