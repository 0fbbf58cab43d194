# The Windows executable: statically linked (no MinGW runtime DLLs), with a
# version resource and an application manifest, packaged as a zip by CPack.

if(MINGW)
  # -s: the static C++ runtime brings debug sections a release does not need.
  target_link_options(quorvane-join PRIVATE -static $<$<CONFIG:Release,MinSizeRel>:-s>)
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

# The read-me travels with the executable, so it gets Windows line ends.
configure_file(win32/README.txt.in "${CMAKE_CURRENT_BINARY_DIR}/README.txt" @ONLY NEWLINE_STYLE CRLF)

install(TARGETS quorvane-join RUNTIME DESTINATION .)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/README.txt" DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-win32")
include(CPack)

# Tests of the Windows build run the program under wine.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(WINE_EXECUTABLE wine)
  if(WINE_EXECUTABLE)
    # A prefix of its own inside the build directory; no debug chatter and no
    # installer dialogs for components the program does not use.
    set(QUORVANE_WINE_PREFIX "${CMAKE_CURRENT_BINARY_DIR}/wine-prefix")
    set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPREFIX=${QUORVANE_WINE_PREFIX}"
        WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" "${WINE_EXECUTABLE}")
  endif()
endif()
