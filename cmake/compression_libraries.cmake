# SPDX-License-Identifier: MIT
# zlib, liblzma and libzstd, which read gzip, xz and zstd images: sets
# TOLVANE_DECOMPRESS_LIBRARIES to the targets to link.
if(WIN32)
  # tolvane.exe links statically, so the archives and not the import libraries of DLLs. On
  # Debian, zlib comes with the MinGW-w64 packages and scripts/mingw-libraries builds the other
  # two; MSYS2 and vcpkg ship all three.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(zstd REQUIRED)
if(WIN32)
  # Without it lzma.h declares the functions as imported from liblzma's DLL.
  set_property(TARGET LibLZMA::LibLZMA APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
endif()
if(TARGET zstd::libzstd_shared AND NOT WIN32)
  set(TOLVANE_ZSTD zstd::libzstd_shared)
else()
  set(TOLVANE_ZSTD zstd::libzstd_static)
endif()
set(TOLVANE_DECOMPRESS_LIBRARIES ZLIB::ZLIB LibLZMA::LibLZMA ${TOLVANE_ZSTD})
