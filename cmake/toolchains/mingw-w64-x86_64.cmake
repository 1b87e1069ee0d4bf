# Cross-builds for 64-bit Windows with Debian's MinGW-w64 compilers (posix thread model), and runs
# the built programs under Wine when one is installed.
#
#   cmake -S . -B build-mingw -G Ninja --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FENWARI_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FENWARI_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FENWARI_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${FENWARI_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${FENWARI_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump of the target")

# Headers and libraries come from the target's sysroot only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${FENWARI_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest starts the .exe files under Wine, through a script that lets them find the compiler's
# runtime DLLs.
find_program(FENWARI_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(FENWARI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
