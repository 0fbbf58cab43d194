# Running the Windows build under wine, for its tests and the benchmark.
#
# Tests of the Windows build run the program under the wine loader of its
# architecture, called directly from Debian's wine directory: the `wine`
# script on the PATH quietly falls back to the 64-bit loader when the 32-bit
# one is missing. Whether the loader starts on this host is found out once,
# here, by starting it; when it cannot, the cases that run the program are
# reported as skipped, with the reason.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUORVANE_WINE_LOADER ${wine_loader_name} PATHS /usr/lib/wine NO_DEFAULT_PATH)
  set(QUORVANE_WINE_UNUSABLE "")
  set(no_i386 "this host cannot run 32-bit x86 programs (kernel IA-32 emulation is off\
 and no emulator is registered: scripts/install-deps test sets one up, as root), the same\
 suite runs on the 64-bit Windows build (ctest --preset win64)")
  if(QUORVANE_WINE_LOADER)
    execute_process(COMMAND "${QUORVANE_WINE_LOADER}" --version
      RESULT_VARIABLE wine_start OUTPUT_QUIET ERROR_QUIET)
    if(wine_start STREQUAL "Exec format error")
      set(QUORVANE_WINE_UNUSABLE "${no_i386}")
    elseif(NOT wine_start EQUAL 0)
      set(QUORVANE_WINE_UNUSABLE "${QUORVANE_WINE_LOADER} does not start (${wine_start})")
    endif()
  else()
    # Where the host cannot run 32-bit programs (natively or emulated) the
    # 32-bit loader is not even installed; say why rather than ask for it.
    set(host_runs_i386 0)
    if(wine_loader_name STREQUAL "wine")
      execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/host-runs-i386"
        RESULT_VARIABLE host_runs_i386 OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(host_runs_i386 EQUAL 0)
      set(QUORVANE_WINE_UNUSABLE "the wine loader for this build (package ${wine_loader_package})\
 is not installed, scripts/install-deps test installs it")
    else()
      set(QUORVANE_WINE_UNUSABLE "${no_i386}")
    endif()
  endif()

  if(QUORVANE_WINE_UNUSABLE)
    message(STATUS "Windows program tests will be skipped: ${QUORVANE_WINE_UNUSABLE}")
    file(REMOVE "${CMAKE_BINARY_DIR}/run-under-wine")
  else()
    if(wine_loader_name STREQUAL "wine")
      # Natively, or through an emulator that scripts/install-deps test
      # registers where the kernel cannot run 32-bit code.
      execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/host-runs-i386" --how
        OUTPUT_VARIABLE how_i386_runs OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      message(STATUS "Windows program tests run under ${QUORVANE_WINE_LOADER}; "
                     "32-bit code runs ${how_i386_runs}")
    else()
      message(STATUS "Windows program tests run under ${QUORVANE_WINE_LOADER}")
    endif()
    # One 64-bit prefix serves both Windows builds (it runs 32-bit programs
    # too): by default beside the build directories, where the presets put
    # them. No debug chatter and no installer dialogs for components the
    # program does not use.
    get_filename_component(default_wine_prefix "${CMAKE_BINARY_DIR}/../build-wine-prefix" ABSOLUTE)
    set(QUORVANE_WINE_PREFIX "${default_wine_prefix}" CACHE PATH
        "Wine prefix the Windows tests run in, shared by the 32-bit and 64-bit builds")
    get_filename_component(wine_directory "${QUORVANE_WINE_LOADER}" DIRECTORY)
    set(QUORVANE_WINE_SERVER "${wine_directory}/wineserver")
    set(QUORVANE_WINE_PREFIX_MAKER env "WINEPREFIX=${QUORVANE_WINE_PREFIX}"
        "WINELOADER=${wine_directory}/wine64" WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
        "${wine_directory}/wine64" wineboot --init)
    # WINELOADER as Debian's `wine` script sets it: for the 64-bit loader only.
    set(wine_loader_variable "")
    if(wine_loader_name STREQUAL "wine64")
      set(wine_loader_variable "export WINELOADER='${QUORVANE_WINE_LOADER}'\n")
    endif()
    # One command that runs a program of this build under wine, for the
    # tests, the benchmark and anyone running a case by hand. Of wine's own
    # messages only the errors of its memory set-up are kept: the one a
    # start that fails before the program exists leaves, which the tests
    # tell apart from the program's own outcomes (tests/support.py).
    set(QUORVANE_WINE_RUNNER "${CMAKE_BINARY_DIR}/run-under-wine")
    file(WRITE "${QUORVANE_WINE_RUNNER}" "#!/bin/sh
# Runs a Windows program of this build under ${wine_loader_name}, in the tests' wine prefix.
export WINEPREFIX='${QUORVANE_WINE_PREFIX}' WINEDEBUG=-all,err+virtual WINEDLLOVERRIDES='mscoree,mshtml='
${wine_loader_variable}exec '${QUORVANE_WINE_LOADER}' \"$@\"
")
    file(CHMOD "${QUORVANE_WINE_RUNNER}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANE_WINE_RUNNER}")
  endif()
endif()
