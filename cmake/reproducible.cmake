# The same commit gives the same executables and the same zip, byte for
# byte, wherever and whenever it is built. The one time stamp a build
# records (the PE header's, the file times in the zip) is SOURCE_DATE_EPOCH
# when it is set, else the time of the last commit, else a fixed time; and
# no build or source folder is recorded.
set(QUORVANE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(QUORVANE_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE QUORVANE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_result ERROR_QUIET)
    if(NOT git_result EQUAL 0)
      set(QUORVANE_SOURCE_DATE_EPOCH "")
    endif()
  endif()
endif()
if(NOT QUORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(QUORVANE_SOURCE_DATE_EPOCH 1767225600)  # 2026-01-01 00:00:00 UTC
endif()

function(quorvane_reproducible target)
  target_compile_options(${target} PRIVATE
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  # The compiler (for __DATE__ and __TIME__) and the linker (for the PE
  # header's time stamp) read it from their environment.
  set(launcher "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${QUORVANE_SOURCE_DATE_EPOCH}")
  list(JOIN launcher " " launcher)
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_COMPILE "${launcher}")
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK "${launcher}")
endfunction()
