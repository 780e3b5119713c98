# Cross-compiles for 64-bit Windows with Debian's mingw-w64, the posix-threads
# variant (its libstdc++ has std::thread and std::mutex). Libraries are looked
# up in the compiler's own tree and in BRINDLE_WIN_SYSROOT, the static
# dependency tree scripts/windows-sysroot.sh builds; test programs run under wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DBRINDLE_WIN_SYSROOT=/var/cache/brindle/win-sysroot/<key>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(BRINDLE_WIN_SYSROOT "" CACHE PATH "Static Windows dependency tree (scripts/windows-sysroot.sh)")
# try_compile projects read this file again and need the same tree.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRINDLE_WIN_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${BRINDLE_WIN_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must see the Windows tree only, never the host's .pc files.
if(BRINDLE_WIN_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR} "${BRINDLE_WIN_SYSROOT}/lib/pkgconfig:${BRINDLE_WIN_SYSROOT}/share/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "")
endif()
set(ENV{PKG_CONFIG_PATH} "")

# Link libstdc++, libgcc and winpthread in, so the programs import system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
