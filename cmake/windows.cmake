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

# The read-me, the license and the notices for what the static executable
# carries of others travel with it, so they get Windows line ends.
# NEWLINE_STYLE converts the template's line ends, not those of a value put in.
string(REPLACE "\n" "\r\n" QUORVANE_SAFETY_SUMMARY_CRLF "${QUORVANE_SAFETY_SUMMARY}")
configure_file(win32/README.txt.in "${CMAKE_CURRENT_BINARY_DIR}/README.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file(SAFETY.md "${CMAKE_CURRENT_BINARY_DIR}/SAFETY.txt" @ONLY NEWLINE_STYLE CRLF)

# The licenses are taken as Debian's packages of the compiler and the
# runtime state them, from the copyright files they install.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUORVANE_MINGW_ARCH x86-64)
else()
  set(QUORVANE_MINGW_ARCH i686)
endif()
set(QUORVANE_MINGW_PACKAGE mingw-w64-${QUORVANE_MINGW_ARCH}-dev)
set(gcc_copyright /usr/share/doc/gcc-mingw-w64-base/copyright)
set(mingw_copyright /usr/share/doc/${QUORVANE_MINGW_PACKAGE}/copyright)
if(NOT EXISTS "${gcc_copyright}" OR NOT EXISTS "${mingw_copyright}")
  message(FATAL_ERROR "The notices for the Windows executable are taken from "
    "${gcc_copyright} and ${mingw_copyright}: install Debian's MinGW-w64 packages "
    "(scripts/install-deps test).")
endif()
file(READ "${gcc_copyright}" gcc_copyright_text)
string(REGEX MATCH "GCC RUNTIME LIBRARY EXCEPTION.*No Weakening of GCC Copyleft\\.[^\n]*\n\n[^\n]*\n[^\n]*\n[^\n]*\n"
       QUORVANE_GCC_EXCEPTION "${gcc_copyright_text}")
if(NOT QUORVANE_GCC_EXCEPTION)
  message(FATAL_ERROR "No GCC Runtime Library Exception found in ${gcc_copyright}")
endif()
file(READ "${mingw_copyright}" QUORVANE_MINGW_COPYRIGHT)
# The compiler's version as Debian's package has it (the compiler itself
# says only "12-win32").
execute_process(COMMAND dpkg-query -W -f=\${Version} g++-mingw-w64-${QUORVANE_MINGW_ARCH}-win32
  OUTPUT_VARIABLE gcc_package_version ERROR_QUIET)
string(REGEX REPLACE "-.*" "" QUORVANE_GCC_VERSION "${gcc_package_version}")
if(NOT QUORVANE_GCC_VERSION)
  set(QUORVANE_GCC_VERSION "${CMAKE_CXX_COMPILER_VERSION}")
endif()
configure_file(win32/THIRD-PARTY-NOTICES.txt.in "${CMAKE_CURRENT_BINARY_DIR}/notices.txt" @ONLY)
# Windows line ends throughout, the copied texts' included.
file(READ "${CMAKE_CURRENT_BINARY_DIR}/notices.txt" notices)
string(REPLACE "\r\n" "\n" notices "${notices}")
string(REPLACE "\n" "\r\n" notices "${notices}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/notices-crlf.txt" "${notices}")
configure_file("${CMAKE_CURRENT_BINARY_DIR}/notices-crlf.txt"
  "${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt" COPYONLY)

install(TARGETS quorvane-join RUNTIME DESTINATION .)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/README.txt" "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt"
  "${CMAKE_CURRENT_BINARY_DIR}/SAFETY.txt"
  "${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt" DESTINATION .)
# CPack gives every entry of the zip the time SOURCE_DATE_EPOCH names, when
# it is set while the zip is made: it is set to the build's one time stamp
# (see reproducible.cmake) whenever CPack reads its configuration.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/CPackReproducible.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
  "set(ENV{SOURCE_DATE_EPOCH} ${QUORVANE_SOURCE_DATE_EPOCH})\n")
# Packaging takes the program as it was built, never builds it anew: the
# tests make the zip while other cases run the program, which a relink
# under them would take away (scripts/release builds before it packages).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${QUORVANE_PACKAGE_SUFFIX}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)

include(cmake/wine.cmake)
