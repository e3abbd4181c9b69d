set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DEVRUNNER_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# How the end-to-end suite starts devrunner.exe: under 32-bit wine. Not the
# emulator of this build's own tests, which stay build-only where the kernel
# refuses 32-bit programs.
get_filename_component(DEVRUNNER_RUNNER_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine32-run" ABSOLUTE)
