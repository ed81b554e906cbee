# SPDX-License-Identifier: MIT
# Installing libtolvane (Linux): the shared library for programs, the headers, the static
# library, find_package(tolvane) files with the targets tolvane::shared and tolvane::static, a
# pkg-config file, and the Python module.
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
# What tolvane::static links, for the installed config to find again: libcrypto and the
# decoders this build found, each through a package or module that gives an imported target.
set(TOLVANE_CONFIG_STATIC_DEPENDENCIES "_tolvane_static_dependency(OpenSSL COMPONENTS Crypto)")
set(TOLVANE_PC_REQUIRES_PRIVATE libcrypto)
set(TOLVANE_PC_LIBS_PRIVATE)
set(TOLVANE_CONFIG_DECODERS)
if(TOLVANE_COMPRESSION)
  string(APPEND TOLVANE_CONFIG_STATIC_DEPENDENCIES "
_tolvane_static_dependency(ZLIB)
_tolvane_static_dependency(LibLZMA)
_tolvane_static_dependency(zstd)")
  list(APPEND TOLVANE_PC_REQUIRES_PRIVATE zlib liblzma libzstd)
  list(APPEND TOLVANE_CONFIG_DECODERS zlib liblzma libzstd)
  if(BZIP2_FOUND)
    string(APPEND TOLVANE_CONFIG_STATIC_DEPENDENCIES "\n_tolvane_static_dependency(BZip2)")
    # libbz2 has no pkg-config file.
    list(APPEND TOLVANE_PC_LIBS_PRIVATE -lbz2)
    list(APPEND TOLVANE_CONFIG_DECODERS libbz2)
  endif()
  if(TolvaneLZ4_FOUND)
    string(APPEND TOLVANE_CONFIG_STATIC_DEPENDENCIES "\n_tolvane_static_dependency(TolvaneLZ4)")
    list(APPEND TOLVANE_PC_REQUIRES_PRIVATE liblz4)
    list(APPEND TOLVANE_CONFIG_DECODERS liblz4)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/FindTolvaneLZ4.cmake
            DESTINATION ${TOLVANE_CMAKE_DIR} COMPONENT development)
  endif()
endif()
if(NOT TOLVANE_CONFIG_DECODERS)
  set(TOLVANE_CONFIG_DECODERS "none")
endif()
list(JOIN TOLVANE_CONFIG_DECODERS ", " TOLVANE_CONFIG_DECODERS)
# A C program that links the static library links the C++ library as well.
list(APPEND TOLVANE_PC_LIBS_PRIVATE -lstdc++ -lm)
list(JOIN TOLVANE_PC_REQUIRES_PRIVATE " " TOLVANE_PC_REQUIRES_PRIVATE)
list(JOIN TOLVANE_PC_LIBS_PRIVATE " " TOLVANE_PC_LIBS_PRIVATE)
configure_package_config_file(cmake/tolvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfig.cmake INSTALL_DESTINATION ${TOLVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tolvaneConfigVersion.cmake
        DESTINATION ${TOLVANE_CMAKE_DIR} COMPONENT development)

# The prefix as seen from the pkg-config file, so that the installed tree can move.
string(REGEX REPLACE "[^/]+" ".." TOLVANE_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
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
