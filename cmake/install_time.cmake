# SPDX-License-Identifier: MIT
# Steps of `cmake --install` that depend on where the files go, which is known only then
# (`--prefix`, or the /usr of a package build, may differ from the configured prefix). Included
# by the install rules of install_library.cmake. DESTDIR set means a staging tree (debhelper's,
# or another packager's): then the running system's linker cache is left alone and nothing is
# printed.

# The directory under PREFIX where PYTHON imports modules from, relative to PREFIX: the one on
# its path (Debian's python3: lib/python3/dist-packages under /usr, lib/python3.X/dist-packages
# under /usr/local), else its own scheme's (lib/python3.X/site-packages), which then needs
# PYTHONPATH. -E -s: the answer must not depend on the installing user's environment. Building
# needs no Python: without one, the module goes where every Debian python3 looks under /usr.
function(tolvane_python_dir python prefix out_dir out_searched)
  if(NOT python OR NOT EXISTS "${python}")
    message(STATUS "No python3 to ask: the Python module goes to ${prefix}/lib/python3/dist-packages")
    set(${out_dir} "lib/python3/dist-packages" PARENT_SCOPE)
    set(${out_searched} "unknown" PARENT_SCOPE)
    return()
  endif()
  set(ask [=[
import os, sys, sysconfig
prefix = os.path.realpath(sys.argv[1])
for entry in sys.path:
    relative = os.path.relpath(os.path.realpath(entry), prefix) if entry else ""
    if relative.startswith("lib" + os.sep) and os.path.basename(entry) in ("dist-packages", "site-packages"):
        print(relative + "\nsearched")
        break
else:
    scheme = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(scheme, prefix) + "\nnot searched")
]=])
  execute_process(COMMAND "${python}" -E -s -c "${ask}" "${prefix}"
                  OUTPUT_VARIABLE answer RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR answer STREQUAL "")
    message(FATAL_ERROR "${python} could not say where it imports modules from under ${prefix}")
  endif()
  string(REPLACE "\n" ";" answer "${answer}")
  list(GET answer 0 dir)
  list(GET answer 1 searched)
  set(${out_dir} "${dir}" PARENT_SCOPE)
  set(${out_searched} "${searched}" PARENT_SCOPE)
endfunction()

# Whether the dynamic linker's cache covers DIR (ld.so.conf and the built-in directories).
function(tolvane_linker_searches dir out)
  set(${out} FALSE PARENT_SCOPE)
  find_program(ldconfig ldconfig PATHS /sbin /usr/sbin NO_DEFAULT_PATH)
  if(NOT ldconfig)
    return()
  endif()
  execute_process(COMMAND "${ldconfig}" -v -N -X OUTPUT_VARIABLE listing ERROR_QUIET)
  file(REAL_PATH "${dir}" wanted)
  string(REGEX MATCHALL "(^|\n)/[^:\n]*:" lines "${listing}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n?(/[^:]*):$" "\\1" searched "${line}")
    if(EXISTS "${searched}")
      file(REAL_PATH "${searched}" searched)
      if(searched STREQUAL wanted)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# After the library is installed: as root into a directory the linker searches, ldconfig, so
# that programs and the Python module find libtolvane.so.2 at once; as another user, the line
# root must run. Sets OUT to whether the linker searches LIBDIR.
function(tolvane_update_linker_cache libdir out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  tolvane_linker_searches("${libdir}" searches)
  set(${out} ${searches} PARENT_SCOPE)
  if(NOT searches)
    return()
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    execute_process(COMMAND "${ldconfig}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "ldconfig failed (status ${status}): programs may not find libtolvane.so.2")
    endif()
    message(STATUS "Ran ldconfig: programs find libtolvane.so.2 in ${libdir}")
  else()
    message(STATUS "Programs find libtolvane.so.2 in ${libdir} once root runs: ${ldconfig}")
  endif()
endfunction()

# At the end of a full install: the one line that makes the tool, the library, pkg-config and
# the Python module reachable from PREFIX, naming only what the system does not already search.
function(tolvane_print_environment prefix bindir libdir python_dir python_searched linker_searches)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  set(exports "")
  string(REPLACE ":" ";" path "$ENV{PATH}")
  list(FIND path "${bindir}" found)
  if(found EQUAL -1)
    string(APPEND exports " PATH=\"${bindir}:\$PATH\"")
  endif()
  if(NOT linker_searches)
    string(APPEND exports " LD_LIBRARY_PATH=\"${libdir}\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}\"")
  endif()
  find_program(pkg_config pkg-config)
  set(pc_path "")
  if(pkg_config)
    execute_process(COMMAND "${pkg_config}" --variable pc_path pkg-config
                    OUTPUT_VARIABLE pc_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REPLACE ":" ";" pc_path "${pc_path}")
  endif()
  list(FIND pc_path "${libdir}/pkgconfig" found)
  if(found EQUAL -1)
    string(APPEND exports " PKG_CONFIG_PATH=\"${libdir}/pkgconfig\${PKG_CONFIG_PATH:+:\$PKG_CONFIG_PATH}\"")
  endif()
  if(NOT python_searched STREQUAL "searched")
    string(APPEND exports " PYTHONPATH=\"${python_dir}\${PYTHONPATH:+:\$PYTHONPATH}\"")
  endif()
  if(exports)
    message(STATUS "To use tolvane from ${prefix}, run:\n  export${exports}")
  endif()
endfunction()
