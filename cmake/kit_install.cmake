# The host flavour's part of the installed kit: devkit, what a firmware
# includes and may compile in, the development key set and the CMake package.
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
install(FILES cmake/DeviceFirmware/DeviceFirmwareConfig.cmake cmake/DeviceFirmware/DeviceFirmware.cmake
        DESTINATION lib/cmake/DeviceFirmware)
