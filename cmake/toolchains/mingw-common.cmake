# The -posix compilers: the win32 thread model has no std::mutex and GoogleTest
# does not build with it.
set(CMAKE_C_COMPILER ${DEVRUNNER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEVRUNNER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DEVRUNNER_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${DEVRUNNER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_FIND_ROOT_PATH /usr/${DEVRUNNER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static, so that the executables need no mingw DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
