# SPDX-License-Identifier: MIT
# Cross builds for Linux on another processor with Debian's cross compilers (g++-TRIPLE) and a
# sysroot holding the target's own Debian packages, as scripts/test-cross makes it:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-cross.cmake -DTOLVANE_CROSS_TRIPLE=s390x-linux-gnu
#         -DTOLVANE_SYSROOT=DIR [-DTOLVANE_CROSS_EMULATOR=qemu-s390x] ...
# The programs find their loader and libraries in the sysroot, so that they run where the
# build host has none of the target's packages: natively (i386 on an x86-64 kernel) or under
# TOLVANE_CROSS_EMULATOR, which also runs the tests.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_CROSS_TRIPLE TOLVANE_SYSROOT TOLVANE_CROSS_EMULATOR)
if(NOT TOLVANE_CROSS_TRIPLE OR NOT TOLVANE_SYSROOT)
  message(FATAL_ERROR "linux-cross.cmake needs TOLVANE_CROSS_TRIPLE and TOLVANE_SYSROOT")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${TOLVANE_CROSS_TRIPLE}")
set(CMAKE_C_COMPILER ${TOLVANE_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOLVANE_CROSS_TRIPLE}-g++)
set(CMAKE_SYSROOT "${TOLVANE_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(TOLVANE_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVANE_CROSS_EMULATOR})
endif()

# Debian names the library directories by the multiarch name: i386-linux-gnu for i686.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(multiarch i386-linux-gnu)
  set(loader /lib/ld-linux.so.2)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
  set(multiarch s390x-linux-gnu)
  set(loader /lib/ld64.so.1)
else()
  message(FATAL_ERROR "linux-cross.cmake knows no loader for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
# An RPATH, not a RUNPATH: the libraries' own dependencies (libstdc++ needs libm) are looked
# up in the sysroot too.
set(sysroot_libraries
    "-Wl,--disable-new-dtags -Wl,-rpath,${TOLVANE_SYSROOT}/usr/lib/${multiarch}:${TOLVANE_SYSROOT}/lib/${multiarch}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=${TOLVANE_SYSROOT}${loader} ${sysroot_libraries}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${sysroot_libraries}")
