# The Windows executable: a version resource and an application manifest,
# packaged as a zip by CPack; its tests run it under wine.

# The manifest names the architecture the executable is built for: Windows
# may refuse to start a program whose manifest names another one.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUORVANE_MANIFEST_ARCH amd64)
  set(QUORVANE_PACKAGE_SUFFIX win64)
  set(wine_loader_name wine64)
  set(wine_loader_package wine64)
else()
  set(QUORVANE_MANIFEST_ARCH x86)
  set(QUORVANE_PACKAGE_SUFFIX win32)
  set(wine_loader_name wine)
  set(wine_loader_package wine32:i386)
endif()

if(MINGW)
  # -s: the static C++ runtime brings debug sections a release does not need.
  target_link_options(quorvane-join PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
endif()

enable_language(RC)
# Windows version numbers have four parts.
set(QUORVANE_FILE_VERSION_DOTS "${PROJECT_VERSION}.0")
string(REPLACE "." "," QUORVANE_FILE_VERSION_COMMAS "${QUORVANE_FILE_VERSION_DOTS}")
set(QUORVANE_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/quorvane-join.manifest")
configure_file(win32/quorvane-join.manifest.in "${QUORVANE_MANIFEST}" @ONLY)
configure_file(win32/quorvane-join.rc.in "${CMAKE_CURRENT_BINARY_DIR}/quorvane-join.rc" @ONLY)
target_sources(quorvane-join PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/quorvane-join.rc")
set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/quorvane-join.rc"
  APPEND PROPERTY OBJECT_DEPENDS "${QUORVANE_MANIFEST}")

# The read-me and the license travel with the executable, so they get
# Windows line ends.
configure_file(win32/README.txt.in "${CMAKE_CURRENT_BINARY_DIR}/README.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)

install(TARGETS quorvane-join RUNTIME DESTINATION .)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/README.txt" "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt"
  DESTINATION .)
# CPack gives every entry of the zip the time SOURCE_DATE_EPOCH names, when
# it is set while the zip is made: it is set to the build's one time stamp
# (see reproducible.cmake) whenever CPack reads its configuration.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/CPackReproducible.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
  "set(ENV{SOURCE_DATE_EPOCH} ${QUORVANE_SOURCE_DATE_EPOCH})\n")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${QUORVANE_PACKAGE_SUFFIX}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)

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
      set(wine_loader_variable "WINELOADER=${QUORVANE_WINE_LOADER}")
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${QUORVANE_WINE_PREFIX}"
        ${wine_loader_variable} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml="
        "${QUORVANE_WINE_LOADER}")
  endif()
  # For bench/run, which reads it from the cache: empty where wine cannot run
  # this build.
  set(QUORVANE_WINE_COMMAND "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE INTERNAL
      "Command that runs the Windows program under wine")
endif()
