# SPDX-License-Identifier: MIT
# ISA-L's inflate as the imported target tolvane::isal (Debian's libisal-dev has no CMake package
# file of its own): used by the build and by the installed tolvaneConfig.cmake, so that the
# exported static library names a target, not a path on the build machine.
find_path(TolvaneISAL_INCLUDE_DIR isa-l/igzip_lib.h)
find_library(TolvaneISAL_LIBRARY isal)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TolvaneISAL REQUIRED_VARS TolvaneISAL_LIBRARY TolvaneISAL_INCLUDE_DIR)
if(TolvaneISAL_FOUND AND NOT TARGET tolvane::isal)
  add_library(tolvane::isal UNKNOWN IMPORTED)
  set_target_properties(tolvane::isal PROPERTIES IMPORTED_LOCATION "${TolvaneISAL_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${TolvaneISAL_INCLUDE_DIR}")
endif()
mark_as_advanced(TolvaneISAL_INCLUDE_DIR TolvaneISAL_LIBRARY)
