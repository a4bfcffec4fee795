# Cross build for Windows x86-64 with Debian's MinGW-w64 (the posix thread flavour, which std::thread needs).
# TOLMAR_WINDOWS_DEPS names the prefix that holds our static Windows builds of libsodium, Brotli, OpenSSL and
# libcurl (scripts/windows-deps prints it); only that prefix and the MinGW sysroot are searched.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLMAR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLMAR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLMAR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLMAR_MINGW_TRIPLET}-windres)

# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLMAR_WINDOWS_DEPS)
if(NOT TOLMAR_WINDOWS_DEPS AND DEFINED ENV{TOLMAR_WINDOWS_DEPS})
    set(TOLMAR_WINDOWS_DEPS $ENV{TOLMAR_WINDOWS_DEPS})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TOLMAR_MINGW_TRIPLET})
if(TOLMAR_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH ${TOLMAR_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the prefix's own .pc files, with the flags a static link needs.
if(TOLMAR_WINDOWS_DEPS)
    set(ENV{PKG_CONFIG_LIBDIR} ${TOLMAR_WINDOWS_DEPS}/lib/pkgconfig)
else()
    set(ENV{PKG_CONFIG_LIBDIR} /nonexistent)
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# One self-contained .exe per program: no MinGW runtime DLLs to carry along.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Test programs run under Wine, through a wrapper that keeps Wine's background programs off CTest's pipes; the
# test runner (scripts/test-windows) sets WINEPREFIX and WINEDEBUG.
find_program(TOLMAR_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
