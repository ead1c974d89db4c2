# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, so that std::thread and std::mutex are available).
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake
#
# Programs built here run on Linux through Wine: ctest and
# gtest_discover_tests prefix them with the emulator below.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVEX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORVEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QUORVEX_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORVEX_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the mingw sysroot and from the prefixes
# given in CMAKE_PREFIX_PATH (the cross-built Crypto++ and GoogleTest);
# programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEX_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not hand out the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${QUORVEX_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(QUORVEX_WINE NAMES wine)
if(QUORVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEX_WINE})
endif()
