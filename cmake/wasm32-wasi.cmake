# SPDX-License-Identifier: MIT
# The page's engine, for WebAssembly with Debian's clang 19, wasi-libc and libc++ for wasm32:
#   cmake -S . -B build/wasm -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake
# The libraries it links, built for the target by scripts/web-libraries, are found by naming
# their prefix: -DCMAKE_FIND_ROOT_PATH=PREFIX. scripts/web builds both and the page.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_AR llvm-ar-19)
set(CMAKE_RANLIB llvm-ranlib-19)
# libc++ for wasm32 lives beside the other targets' in LLVM's tree; it is built without
# exceptions and without threads.
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -fno-exceptions -isystem /usr/lib/llvm-19/include/wasm32-wasi/c++/v1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L/usr/lib/llvm-19/lib/wasm32-wasi")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# CMake has no WASI platform (Generic is the bare one): the libraries' prefix holds include/ and lib/ at its top.
set(CMAKE_SYSTEM_PREFIX_PATH /)
set(CMAKE_FIND_LIBRARY_PREFIXES lib)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
