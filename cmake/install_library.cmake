# SPDX-License-Identifier: MIT
# Installing libtolvane (Linux): the shared library for programs, the headers, the static
# library, find_package(tolvane) files with the targets tolvane::tolvane (shared) and
# tolvane::tolvane_static, a pkg-config file, and the Python module.
include(CMakePackageConfigHelpers)

set(TOLVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)

install(TARGETS tolvane_shared EXPORT tolvaneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS tolvane_static EXPORT tolvaneStaticTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT tolvaneTargets NAMESPACE tolvane:: DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT development)
install(EXPORT tolvaneStaticTargets NAMESPACE tolvane:: DESTINATION ${TOLVANE_CMAKE_DIR}
        COMPONENT development)
if(TOLVANE_COMPRESSION)
  set(TOLVANE_CONFIG_COMPRESSION TRUE)
else()
  set(TOLVANE_CONFIG_COMPRESSION FALSE)
endif()
configure_package_config_file(cmake/tolvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfig.cmake INSTALL_DESTINATION ${TOLVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfigVersion.cmake
        DESTINATION ${TOLVANE_CMAKE_DIR} COMPONENT development)

# The prefix as seen from the pkg-config file, so that the installed tree can move.
string(REGEX REPLACE "[^/]+" ".." TOLVANE_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(TOLVANE_COMPRESSION)
  set(TOLVANE_PC_PRIVATE_LIBS "-lcrypto -lz -llzma -lzstd")
else()
  set(TOLVANE_PC_PRIVATE_LIBS "-lcrypto")
endif()
configure_file(cmake/tolvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tolvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvane.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# At install time, where the prefix is final: ldconfig after the library, the Python module
# where TOLVANE_PYTHON looks under the prefix (Debian's python3 under /usr, as in the
# packages: lib/python3/dist-packages), and at the end of a full install the one line that
# makes a prefix the system does not search usable.
find_program(TOLVANE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH
             DOC "the Python that the module is installed for")
find_program(TOLVANE_PYTHON python3 DOC "the Python that the module is installed for")
set(TOLVANE_INSTALL_TIME "include([[${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_time.cmake]])")
install(CODE "${TOLVANE_INSTALL_TIME}
tolvane_update_linker_cache(\"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\" tolvane_library_dir_searched)"
        COMPONENT library)
install(CODE "${TOLVANE_INSTALL_TIME}
tolvane_python_dir([[${TOLVANE_PYTHON}]] \"\${CMAKE_INSTALL_PREFIX}\" tolvane_python_dir tolvane_python_searched)
file(INSTALL [[${CMAKE_CURRENT_SOURCE_DIR}/python/tolvane/__init__.py]]
     [[${CMAKE_CURRENT_SOURCE_DIR}/python/tolvane/__main__.py]]
     [[${CMAKE_CURRENT_SOURCE_DIR}/python/tolvane/py.typed]]
     DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tolvane_python_dir}/tolvane\")"
        COMPONENT python)
install(CODE "${TOLVANE_INSTALL_TIME}
tolvane_print_environment(\"\${CMAKE_INSTALL_PREFIX}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
  \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\"
  \"\${CMAKE_INSTALL_PREFIX}/\${tolvane_python_dir}\" \"\${tolvane_python_searched}\"
  \"\${tolvane_library_dir_searched}\")")
