# SPDX-License-Identifier: MIT
# What every target needs from the host and the compiler it is built with: included once, at
# the top, so that every build (optimised, sanitizers, fuzzing, clang, cross builds) has it.

option(TOLVANE_PORTABLE_POSIX
       "Build only the portable POSIX paths, also on Linux: what macOS and the BSDs run" OFF)
# TOLVANE_LINUX_CALLS (1 or 0) chooses, in the code, between the Linux-only calls (O_TMPFILE,
# renameat2, sync_file_range, copy_file_range, /proc, sched_getaffinity) and their fallbacks.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT TOLVANE_PORTABLE_POSIX)
  add_compile_definitions(TOLVANE_LINUX_CALLS=1)
else()
  add_compile_definitions(TOLVANE_LINUX_CALLS=0)
endif()

# The linker's refusal of symbols that nothing defines: Apple's linker spells it its own way.
if(APPLE)
  set(TOLVANE_NO_UNDEFINED -Wl,-undefined,error)
else()
  set(TOLVANE_NO_UNDEFINED -Wl,--no-undefined)
endif()

if(NOT WIN32)
  # 64-bit file offsets and time_t on every POSIX host, 32-bit ones too: open, fstat and lseek
  # take files of 2 GiB and more, and the local clock goes on past January 2038. (A 64-bit
  # host has both already; glibc takes _TIME_BITS only with _FILE_OFFSET_BITS=64.)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # libstdc++ 12 offers std::expected only above the concepts level that clang 16 to 18
  # announce, although they implement what <expected> uses. Where <expected> works as it is
  # (clang 19, libc++) nothing is added. Clang 14 and 15 cannot have it at all: an expected of
  # a type with a destructor needs conditionally trivial destructors, which came in clang 16.
  include(CheckCXXSourceCompiles)
  set(expected_probe "#include <expected>\n#include <string>\nint main() { std::expected<std::string, int> e{\"x\"}; return e->size() - 1; }")
  check_cxx_source_compiles("${expected_probe}" TOLVANE_EXPECTED_AS_IS)
  if(NOT TOLVANE_EXPECTED_AS_IS)
    set(CMAKE_REQUIRED_FLAGS "-Wno-macro-redefined -D__cpp_concepts=202002L")
    check_cxx_source_compiles("${expected_probe}" TOLVANE_EXPECTED_WITH_CONCEPTS_LEVEL)
    unset(CMAKE_REQUIRED_FLAGS)
    if(NOT TOLVANE_EXPECTED_WITH_CONCEPTS_LEVEL)
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} (clang ${CMAKE_CXX_COMPILER_VERSION}) cannot build "
              "std::expected with its C++ library: clang 16 or newer is needed")
    endif()
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
endif()
