# Windows-only build settings, included by the top-level CMakeLists.txt when
# it builds for Windows (natively with MSVC or MinGW, or cross with
# cmake/toolchain-i686-w64-mingw32.cmake). Nothing here reaches the POSIX
# build.

option(QUORVEX_LOG4CPP_STANDIN
       "Use the small log4cpp stand-in of src/log/log_standin.cpp instead of log4cpp (builds where log4cpp cannot be had: the mingw cross build and its zips)"
       OFF)
option(QUORVEX_STATIC_RUNTIME
       "MinGW: link libgcc, libstdc++, winpthread and zlib statically, so that Quorvex.dll needs only system DLLs"
       ON)

if(MSVC)
  # MSVC spells the warning options its own way; sources are UTF-8.
  set(QUORVEX_WARNINGS /W4)
  if(QUORVEX_WERROR)
    list(APPEND QUORVEX_WARNINGS /WX)
  endif()
  add_compile_options(/utf-8)
endif()

if(MINGW AND QUORVEX_STATIC_RUNTIME)
  # Static archives first: libz.a rather than the import library of zlib1.dll.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_link_options(-static)
endif()

# vcpkg's cryptopp port ships a CMake package; the cross build and MinGW
# installs with pkg-config are found by the top-level pkg-config look-up.
if(NOT QUORVEX_CRYPTOPP_TARGET)
  find_package(cryptopp CONFIG QUIET)
  if(TARGET cryptopp::cryptopp)
    set(QUORVEX_CRYPTOPP_TARGET cryptopp::cryptopp)
  endif()
endif()

# Called by the top-level CMakeLists.txt once the library targets exist.
function(quorvex_windows_targets)
  if(QUORVEX_LOG4CPP_STANDIN)
    message(STATUS "Quorvex: logging through the log4cpp stand-in (a test build, not for shipping)")
    target_sources(quorvex_log PRIVATE ${PROJECT_SOURCE_DIR}/src/log/log_standin.cpp)
    target_include_directories(quorvex_log BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/cmake/standin-include)
  else()
    find_package(log4cpp CONFIG QUIET)  # vcpkg
    pkg_check_modules(LOG4CPP QUIET IMPORTED_TARGET log4cpp)
    if(TARGET log4cpp::log4cpp)
      target_link_libraries(quorvex_log PUBLIC log4cpp::log4cpp)
    elseif(TARGET PkgConfig::LOG4CPP)
      target_link_libraries(quorvex_log PUBLIC PkgConfig::LOG4CPP)
    else()
      find_path(QUORVEX_LOG4CPP_INCLUDE_DIR log4cpp/Category.hh)
      find_library(QUORVEX_LOG4CPP_LIBRARY NAMES log4cpp liblog4cpp)
      if(NOT QUORVEX_LOG4CPP_INCLUDE_DIR OR NOT QUORVEX_LOG4CPP_LIBRARY)
        message(FATAL_ERROR "log4cpp not found (install vcpkg's log4cpp port), or configure a test "
                            "build with -DQUORVEX_LOG4CPP_STANDIN=ON")
      endif()
      target_include_directories(quorvex_log SYSTEM PUBLIC ${QUORVEX_LOG4CPP_INCLUDE_DIR})
      target_link_libraries(quorvex_log PUBLIC ${QUORVEX_LOG4CPP_LIBRARY} ws2_32)
    endif()
  endif()
endfunction()
