# 32-bit Linux with the host's multilib compiler and Debian's i386 libraries.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_ASM_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config would otherwise hand out the host's x86-64 libraries (FindOpenSSL asks it first).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_SYSTEM_PROCESSOR i686)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS OFF)

# Some kernels refuse 32-bit programs; the i386 loader itself tells us whether
# this one runs them. Where it does not (or DEVRUNNER_I386_EMULATE is set), tests
# go through user-mode emulation.
option(DEVRUNNER_I386_EMULATE "Run i386 programs through qemu-i386 even where the kernel runs them" OFF)
execute_process(COMMAND /lib/ld-linux.so.2 --version
                RESULT_VARIABLE devrunner_i386_native OUTPUT_QUIET ERROR_QUIET)
if(DEVRUNNER_I386_EMULATE OR NOT devrunner_i386_native STREQUAL "0")
  find_program(DEVRUNNER_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DEVRUNNER_QEMU_I386}")
endif()
