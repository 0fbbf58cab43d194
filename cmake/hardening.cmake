# Hardens an executable as Debian builds its packages: stack protector,
# fortified C library calls, full RELRO and a position-independent
# executable on Linux; address space layout randomisation and a
# non-executable stack and heap on Windows, stated rather than left to the
# linker's defaults.
include(CheckCXXSourceCompiles)

if(NOT WIN32 AND QUORVANE_STATIC)
  # A static executable that still loads at a random address needs the C
  # library's static-pie start files (glibc 2.27 or newer).
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("int main() { return 0; }" QUORVANE_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()

function(quorvane_harden target)
  if(WIN32)
    target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    endif()
    return()
  endif()
  # The C library's fortified calls need optimisation; a Debug build would
  # only get a warning.
  target_compile_options(${target} PRIVATE -fstack-protector-strong -fPIE
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  if(NOT QUORVANE_STATIC)
    target_link_options(${target} PRIVATE -pie)
  elseif(QUORVANE_HAVE_STATIC_PIE)
    target_link_options(${target} PRIVATE -static-pie)
  else()
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
