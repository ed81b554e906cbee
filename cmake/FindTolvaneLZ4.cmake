# SPDX-License-Identifier: MIT
# liblz4's frame interface as the imported target tolvane::lz4 (Debian's liblz4-dev has no
# CMake package file of its own): used by the build and by the installed tolvaneConfig.cmake,
# so that the exported static library names a target, not a path on the build machine.
find_path(TolvaneLZ4_INCLUDE_DIR lz4frame.h)
find_library(TolvaneLZ4_LIBRARY lz4)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TolvaneLZ4 REQUIRED_VARS TolvaneLZ4_LIBRARY TolvaneLZ4_INCLUDE_DIR)
if(TolvaneLZ4_FOUND AND NOT TARGET tolvane::lz4)
  add_library(tolvane::lz4 UNKNOWN IMPORTED)
  set_target_properties(tolvane::lz4 PROPERTIES IMPORTED_LOCATION "${TolvaneLZ4_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${TolvaneLZ4_INCLUDE_DIR}")
endif()
mark_as_advanced(TolvaneLZ4_INCLUDE_DIR TolvaneLZ4_LIBRARY)
