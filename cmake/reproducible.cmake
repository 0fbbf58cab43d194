# The same commit gives the same executables, zip and package, byte for
# byte, wherever and whenever it is built. The one time stamp a build
# records (the PE header's, the file times in the zip and the package) is
# SOURCE_DATE_EPOCH when it is set; else, in a git clone, the time of the
# last commit; else, in a source archive made by git archive, that same time,
# which the archive carries in cmake/source-date-epoch; else a fixed time.
# No build or source folder is recorded.
set(QUORVANE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set(time_stamp_source "SOURCE_DATE_EPOCH")
if(QUORVANE_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only this project's own repository: a copy unpacked inside another
    # one must not take that one's time.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_top AND git_top STREQUAL PROJECT_SOURCE_DIR)
      execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE QUORVANE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(time_stamp_source "the last commit")
    endif()
  endif()
endif()
if(NOT QUORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  file(STRINGS "${PROJECT_SOURCE_DIR}/cmake/source-date-epoch" QUORVANE_SOURCE_DATE_EPOCH
       LIMIT_COUNT 1)
  set(time_stamp_source "the commit time the source archive carries")
endif()
if(NOT QUORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(QUORVANE_SOURCE_DATE_EPOCH 1767225600)  # 2026-01-01 00:00:00 UTC
  set(time_stamp_source "a fixed time: no SOURCE_DATE_EPOCH, git clone or source archive")
endif()
message(STATUS "Time stamp of the build: ${QUORVANE_SOURCE_DATE_EPOCH}, from ${time_stamp_source}")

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
