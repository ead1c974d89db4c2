# The test programs of the Windows build, included by tests/CMakeLists.txt
# in place of its own loop. Every tests/*_test.cpp and tests/windows/*_test.cpp
# is one GoogleTest program, each case in a process of its own, as on POSIX;
# when cross-built, ctest and the test discovery run the programs under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR).
#
# Cases that drive a POSIX tool through RunCommand (python3, GNU tar,
# zlib-flate, openssl) cannot run that shell here: RunCommand says so and
# ctest counts the case as skipped. What else cannot work on Windows is left
# out below by name, with the reason.

# Programs that do not compile for Windows.
set(QUORVEX_WINDOWS_SKIP_PROGRAMS
  # The quorvex tool is not built on Windows, and the test attaches an
  # appender of log4cpp's own (AppenderSkeleton), which the stand-in lacks.
  cli_test
)

# Cases whose expectations hold on POSIX only (gtest filter patterns).
set(QUORVEX_WINDOWS_SKIP_platform_test
  # Tables of POSIX results ('/' as the separator, no colon rule); the
  # Windows rows are in windows/platform_windows_test.cpp.
  Platform.JoinNameTable
  Platform.ReplaceExtensionTable
  Platform.FileSystemOperations
  # POSIX permission bits, and symbolic links, which Wine cannot create.
  Platform.ExclusiveFileIsNewAndPrivate
  Platform.FileIdentityTellsFoldersApart
)

set(QUORVEX_WINDOWS_SKIP_tar_test
  # Expected targets joined with '/'.
  TarReader.TargetsFromNameAndPrefix
  # Windows drops trailing dots of names ("b.." is "b") and takes a backslash in
  # a name as a separator.
  TarReader.ParentComponentsAreRefused
  TarWriter.SortedBytewiseByOnDiskPath
  # Builds a non-ASCII path from a narrow string (fs::u8path would do).
  TarWriter.PaxHeaderLaidOutAsDevicesDo
  # A source path longer than MAX_PATH (260).
  TarWriter.GnuTarAndPythonReadTheArchive
  # Symbolic links (to /dev/full, or back into the tree), which Wine cannot
  # create.
  TarReader.FailedEntryMakesTheResultMinusOne
  TarWriter.FailedWriteToTheTarFile
  TarWriter.LinksBackIntoTheTreeAreNotWalkedAgain
)

file(GLOB QUORVEX_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
foreach(src ${QUORVEX_TEST_SOURCES} ${QUORVEX_WINDOWS_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(name IN_LIST QUORVEX_WINDOWS_SKIP_PROGRAMS)
    message(STATUS "Windows tests: ${name} left out")
    continue()
  endif()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE quorvex_test_support GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QUORVEX_WARNINGS})
  set(filter "")
  if(DEFINED QUORVEX_WINDOWS_SKIP_${name})
    list(JOIN QUORVEX_WINDOWS_SKIP_${name} ":" skipped)
    set(filter "-${skipped}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QUORVEX_BUILD_DIR=${CMAKE_BINARY_DIR}"
               SKIP_REGULAR_EXPRESSION "quorvex-test: no POSIX shell"
    TEST_FILTER "${filter}"
    DISCOVERY_TIMEOUT 120)
endforeach()

# The public header as plain C, linked against the import library; beside
# Quorvex.dll, where Windows looks for it.
add_executable(c_api_program ${CMAKE_CURRENT_SOURCE_DIR}/c_api_program.c)
set_target_properties(c_api_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(c_api_program PRIVATE Quorvex)
target_compile_options(c_api_program PRIVATE ${QUORVEX_WARNINGS})
add_test(NAME c_api_program COMMAND c_api_program ${CMAKE_CURRENT_BINARY_DIR})

# The export table, seen from outside with binutils (MinGW).
if(CMAKE_OBJDUMP)
  add_test(NAME exported_symbols
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_exports.sh $<TARGET_FILE:Quorvex>
            ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt ${CMAKE_OBJDUMP})
endif()

# A host that loads the library at run time, on non-ASCII paths; the Python
# driver makes its inputs and checks its outputs.
add_executable(dll_host ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_host.c)
target_compile_options(dll_host PRIVATE ${QUORVEX_WARNINGS})
find_program(QUORVEX_PYTHON NAMES python3 python)
add_test(NAME dll_host
  COMMAND ${QUORVEX_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/dll_host_test.py
          --host $<TARGET_FILE:dll_host> --dll $<TARGET_FILE:Quorvex>
          --work ${CMAKE_CURRENT_BINARY_DIR}/dll-host --tools ${CMAKE_CURRENT_SOURCE_DIR}/tools
          --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
