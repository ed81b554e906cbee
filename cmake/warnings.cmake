# SPDX-License-Identifier: MIT
# The warnings every target of this project is built with: tolvane_warnings(TARGET).
# A plain build shows them and goes on, so that a user's build never stops on a warning a newer
# compiler brings; the test command and CI build with -DTOLVANE_WERROR=ON, where each is an error.
option(TOLVANE_WERROR "Treat the compiler's warnings as errors (the test command and CI)" OFF)
set(TOLVANE_WARNINGS -Wall -Wextra -Wpedantic $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports "const char*" + std::string&& as an overlapping memcpy (GCC bug 105651).
  list(APPEND TOLVANE_WARNINGS -Wno-restrict)
endif()
function(tolvane_warnings target)
  target_compile_options(${target} PRIVATE ${TOLVANE_WARNINGS})
endfunction()
