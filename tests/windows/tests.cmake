# The test programs of the Windows build, included by tests/CMakeLists.txt
# in place of its own loop. Every tests/*_test.cpp and tests/windows/*_test.cpp
# is one GoogleTest program, each case in a process of its own, as on POSIX;
# when cross-built, ctest and the test discovery run the programs under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR).
#
# A case that needs a POSIX tool (python3, GNU tar, zlib-flate, openssl)
# has no shell to run it in here. Through RunExternal it is a skip that says
# so (QUORVEX_REQUIRE_SUCCESS). The cases that call RunCommand are listed
# below (QUORVEX_WINDOWS_SHELL_*): each stands in ctest as a skip naming the
# tools, without running. Any other case that reaches RunCommand fails: a
# skip never covers what else a case checked. What else cannot work on
# Windows is left out below by name, with the reason.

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

set(QUORVEX_WINDOWS_SKIP_log_test
  # Symbolic links, which Wine cannot create.
  Log.ASymbolicLinkAsTheLogFileIsRefused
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

# Cases that run POSIX tools through RunCommand, by program (gtest filter
# patterns), after the tools they run.
set(QUORVEX_WINDOWS_TOOLS_compression_stages_test "python3 and zlib-flate")
set(QUORVEX_WINDOWS_SHELL_compression_stages_test
  CompressionStagesTest.InflatesStreamsThatPythonWrites
  CompressionStagesTest.BytesAfterTheStreamAreCounted
  CompressionStagesTest.DamagedStreamsHandOnWhatCanBeReadThenRaise
  CompressionStagesTest.DeflatedStreamsInflateToTheInputElsewhere
  CompressionStagesTest.ParallelStreamIsOneStreamWithSyncPointsAndTheDefaultBlock
  CompressionStagesTest.AnInputThatFailsGetsAllItGaveHandedOnFirst
  CompressionStagesTest.ParallelStreamIsTheSameBytesWhateverTheWorkers
)
set(QUORVEX_WINDOWS_TOOLS_container_test "python3 and zlib-flate")
set(QUORVEX_WINDOWS_SHELL_container_test
  StreamTest.RoundTripAndIndependentInflation
  StreamTest.InflatesWhatDevicesWrite
  StreamTest.DecompressResults
  StreamTest.NothingToDoCallsNoZlib
  StreamTest.StopFromAnotherThread
  StreamTest.StopRequestedBeforeTheCall
)
set(QUORVEX_WINDOWS_TOOLS_crypto_stages_test "python3 and openssl")
set(QUORVEX_WINDOWS_SHELL_crypto_stages_test
  OpenMasterKey.FormsAsEachVersionWritesThem
  OpenMasterKey.WrongPasswordWhosePaddingPasses
  AesDecryptSource.DamagedBodiesHandOnWhatDecryptsThenRaise
  AesEncryptSink.EqualsOpensslAndReadsBack
  AesRangeDecryptor.ReadsAnyStretchAsOpensslEncryptedIt
  CreateEncryption.IndependentDecoderAndOurReaderAgree
  OpenMasterKeyBlob.OneOpeningTwoChecksumRules
)
set(QUORVEX_WINDOWS_TOOLS_engine_parallel_inflate_test "python3 and openssl")
set(QUORVEX_WINDOWS_SHELL_engine_parallel_inflate_test
  EngineParallelInflate/DeviceBackups.WholeAndDamagedReadAsOnOneDecoder/*
)
set(QUORVEX_WINDOWS_TOOLS_crypto_test "python3 and openssl")
set(QUORVEX_WINDOWS_SHELL_crypto_test
  BackupDecrypt.KeyMaterialIsCheckedBeforeTheBody
  BackupDecrypt.LongerUserIvUsesItsFirst16Bytes
  BackupDecrypt.WrongPasswordGivesMinus3OrInvalidCiphertext
  BackupDecrypt.BodiesOfEveryShape
  BackupDecrypt.SalvageKeepsEveryWholeBlock
  BackupDecrypt.ReportsProgressOverTheBody
  BackupDecrypt.StopDuringTheLoopEndsAfterTheChunkInProgress
  RunBackupDecrypt.EveryWayOutIsACode
)
set(QUORVEX_WINDOWS_TOOLS_jobs_test "GNU tar, python3 and openssl")
set(QUORVEX_WINDOWS_SHELL_jobs_test
  Samples.ExtractLikeGnuTarAndPackageAgain
  Samples.WrongTrailerKeepsEveryFile
  Extract.PlainAndEncryptedBackupsGiveGnuTarsTree
  Extract.LogLinesInOrderWithDebugEnabled
  Extract.DefaultLoggingWritesOnlyTheMissingPasswordLine
  Extract.WrongPasswordLeavesNothingBeside
  Extract.UnknownFlagsAndInvalidPathsGiveMinusOne
  Extract.TruncatedBodyExtractsItsPrefixAndFails
  Extract.DamagedBodiesAreSalvagedAndFail
  Extract.EntryNamedLikeTheTemporaryTarFails
  Extract.EmptyOutputFolderGivesMinusOne
  Extract.UserFilesAtTheTemporaryNamesSurvive
  Extract.BackupNamedLikeItsTarFile
  Extract.PasswordIsNotReadForAPlainBackup
  Package.BackupReadsBackWithPythonZlibAndTarfile
  Package.NoFolderEntryAtThePackageAndDomainDepths
  Package.BackupInsideTheSourceLeavesOutTheTarFile
  Package.EmptyOrMissingSourceGivesAnEmptyArchive
  Package.ExistingBackupIsOverwrittenAndUserTarSurvives
  Stop.AtEachPhaseReturnsMinusFourAndLeavesNoTemporaryFile
  Stop.RequestBeforeAJobHasNoEffect
)
set(QUORVEX_WINDOWS_TOOLS_tar_test "GNU tar and python3")
set(QUORVEX_WINDOWS_SHELL_tar_test
  TarReader.RealDeviceArchiveMatchesGnuTar
  TarReader.DevicePaxHeadersNameTheNextEntry
  TarReader.SizesAndOffsetsBeyondFourGiB
  TarWriter.HeaderBytesOfAFolderAndAFile
  TarWriter.ArchiveLengthsAndPadding
  TarWriter.NameAndPrefixSplit
  TarWriter.SizeBeyondElevenOctalDigitsGoesToPax
  Formats/GnuTarWritten.ExtractsTheSameTreeAsGnuTar/*
)

# Each test program runs under run_in_wine.sh, which gives a case a second
# run only when its first printed the pass line and then died in Wine's
# exit.
set(QUORVEX_WINE_RUN ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_in_wine.sh)

# The test programs built, by name; empty: all of them. (The second
# architecture of scripts/windows-test builds the ones where its width
# matters, the rest being the same code as on the first.)
set(QUORVEX_WINDOWS_TEST_PROGRAMS "" CACHE STRING "Test programs to build (empty: all)")

file(GLOB QUORVEX_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
foreach(src ${QUORVEX_TEST_SOURCES} ${QUORVEX_WINDOWS_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  if(name IN_LIST QUORVEX_WINDOWS_SKIP_PROGRAMS)
    message(STATUS "Windows tests: ${name} left out")
    continue()
  endif()
  if(QUORVEX_WINDOWS_TEST_PROGRAMS AND NOT name IN_LIST QUORVEX_WINDOWS_TEST_PROGRAMS)
    continue()
  endif()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE quorvex_test_support GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QUORVEX_TEST_OPTIONS})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "sh;${QUORVEX_WINE_RUN};googletest;${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  set(filter "")
  set(left_out ${QUORVEX_WINDOWS_SKIP_${name}} ${QUORVEX_WINDOWS_SHELL_${name}})
  if(left_out)
    list(JOIN left_out ":" skipped)
    set(filter "-${skipped}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QUORVEX_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TEST_FILTER "${filter}"
    DISCOVERY_TIMEOUT 120)
  # The cases that need a POSIX shell, each a skip that says so.
  foreach(pattern ${QUORVEX_WINDOWS_SHELL_${name}})
    string(REGEX REPLACE "/\\*$" "" case "${pattern}")
    add_test(NAME ${case}
      COMMAND ${CMAKE_COMMAND} -E echo
              "no POSIX shell on Windows to run ${QUORVEX_WINDOWS_TOOLS_${name}} for ${pattern}")
    set_tests_properties(${case} PROPERTIES SKIP_REGULAR_EXPRESSION "no POSIX shell on Windows")
  endforeach()
endforeach()

# The public header as plain C, linked against the import library; beside
# Quorvex.dll, where Windows looks for it.
add_executable(c_api_program ${CMAKE_CURRENT_SOURCE_DIR}/c_api_program.c)
set_target_properties(c_api_program PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(c_api_program PRIVATE Quorvex)
target_compile_options(c_api_program PRIVATE ${QUORVEX_WARNINGS})
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set_target_properties(c_api_program PROPERTIES CROSSCOMPILING_EMULATOR
    "sh;${QUORVEX_WINE_RUN};c_api_program;${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
add_test(NAME c_api_program COMMAND c_api_program ${CMAKE_CURRENT_BINARY_DIR})

# The rule of run_in_wine.sh, with stand-ins for Wine and the programs.
add_test(NAME wine_second_run_rule COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_in_wine_test.sh)

# The export table, seen from outside with binutils (MinGW).
if(CMAKE_OBJDUMP)
  math(EXPR QUORVEX_POINTER_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
  add_test(NAME exported_symbols
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_exports.sh $<TARGET_FILE:Quorvex>
            ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt ${CMAKE_OBJDUMP} ${QUORVEX_POINTER_BITS})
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

# ---- The quorvex tool ---------------------------------------------------------

if(TARGET quorvex)
  # Sends the tool a console control event (the cancel path through its
  # control handler).
  add_executable(ctrl_host ${CMAKE_CURRENT_SOURCE_DIR}/windows/ctrl_host.c)
  target_compile_options(ctrl_host PRIVATE ${QUORVEX_WARNINGS})
  if(MINGW)
    target_link_options(ctrl_host PRIVATE -municode)
  endif()

  # The Windows cases of the tool: names beyond ASCII and beyond U+FFFF,
  # long paths, reserved names, --force, pipes, the control handler.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME cli_windows_cases
      COMMAND ${QUORVEX_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/cli_windows_test.py
              --exe $<TARGET_FILE:quorvex> --work ${CMAKE_CURRENT_BINARY_DIR}/cli-windows
              --wine ${CMAKE_CROSSCOMPILING_EMULATOR} --ctrl-host $<TARGET_FILE:ctrl_host>)
    set_tests_properties(cli_windows_cases PROPERTIES FAIL_REGULAR_EXPRESSION "^FAIL ")
  endif()

  # The tool's own test program, built for the build machine (its oracles are
  # GNU tar, Python and openssl there), run against quorvex.exe under Wine:
  # QUORVEX_HOST_CLI_TEST names that program (scripts/windows-test builds
  # it). Its cases that mean nothing on Windows are left out, each with the
  # reason, in windows/cli_wine_cases.cmake.
  set(QUORVEX_HOST_CLI_TEST "" CACHE FILEPATH
      "cli_test built for the build machine, to run against quorvex.exe under Wine")
  if(QUORVEX_HOST_CLI_TEST AND CMAKE_CROSSCOMPILING_EMULATOR)
    include(${CMAKE_CURRENT_SOURCE_DIR}/windows/cli_wine_cases.cmake)
    # The program finds the tool as cli/quorvex under QUORVEX_BUILD_DIR, and
    # puts that folder on the PATH for the shell examples: there it finds
    # quorvex_in_wine.sh, which starts quorvex.exe.
    set(wine_tool ${CMAKE_CURRENT_BINARY_DIR}/wine-tool)
    file(MAKE_DIRECTORY ${wine_tool}/cli)
    file(COPY_FILE ${CMAKE_CURRENT_SOURCE_DIR}/windows/quorvex_in_wine.sh ${wine_tool}/cli/quorvex)
    file(CHMOD ${wine_tool}/cli/quorvex PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(JOIN QUORVEX_WINE_SKIP_cli_test ":" skipped)
    set(shards 4)
    math(EXPR last "${shards} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME cli_test_in_wine_${shard}
        COMMAND ${QUORVEX_HOST_CLI_TEST} --gtest_filter=-${skipped})
      set_tests_properties(cli_test_in_wine_${shard} PROPERTIES
        ENVIRONMENT "QUORVEX_BUILD_DIR=${wine_tool};QUORVEX_WINE_EXE=$<TARGET_FILE:quorvex>;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  endif()
endif()

# The job API loaded and driven the way the Python binding's ctypes does
# (there is no Windows Python here to run the binding's own tests).
add_executable(job_host ${CMAKE_CURRENT_SOURCE_DIR}/windows/job_host.c)
target_compile_options(job_host PRIVATE ${QUORVEX_WARNINGS})
if(MINGW)
  target_link_options(job_host PRIVATE -municode)
endif()
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME job_host
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/job_host_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
            $<TARGET_FILE:job_host> $<TARGET_FILE:Quorvex> ${CMAKE_CURRENT_BINARY_DIR}/job-host)
endif()
