# Installing libtolvane (Linux): the shared library for programs, the headers, the static
# library, find_package(tolvane) files with the targets tolvane::tolvane (shared) and
# tolvane::tolvane_static, a pkg-config file, and the Python module.
include(CMakePackageConfigHelpers)

set(TOLVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolvane)

install(TARGETS tolvane_shared EXPORT tolvaneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development)
install(TARGETS tolvane_static EXPORT tolvaneStaticTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/tolvane/events.hpp include/tolvane/export.h include/tolvane/release_time.hpp
              include/tolvane/tolvane.h include/tolvane/tolvane.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolvane COMPONENT development)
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

# Debian's place for modules that serve every Python 3.
install(FILES python/tolvane/__init__.py DESTINATION lib/python3/dist-packages/tolvane
        COMPONENT python)
