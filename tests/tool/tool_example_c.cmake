# Builds the C example with the very commands its opening comment gives,
# from a copy of the source tree's layout (the commands write "read" into
# the current folder, which must not be the sources), then runs it once.
#   cmake -DSOURCE=<source tree> -DWORK=<scratch folder> -P tool_example_c.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/include ${WORK}/examples/c)
file(COPY ${SOURCE}/include/marvok.h DESTINATION ${WORK}/include)
file(COPY ${SOURCE}/examples/c/read.c DESTINATION ${WORK}/examples/c)

file(STRINGS ${SOURCE}/examples/c/read.c comment REGEX "^ \\* +[^ ].*examples/c/read\\.c")
list(LENGTH comment found)
if(found EQUAL 0)
  message(FATAL_ERROR "read.c's comment gives no command that builds it from the source tree")
endif()

foreach(line IN LISTS comment)
  string(REGEX REPLACE "^ \\* +" "" command "${line}")
  separate_arguments(argv UNIX_COMMAND "${command}")
  list(GET argv 0 compiler)
  # The cross compiler is only there where the Windows builds are made.
  find_program(compiler_path ${compiler} NO_CACHE)
  if(NOT compiler_path)
    if(compiler STREQUAL "cc")
      message(FATAL_ERROR "cc not found")
    endif()
    message(STATUS "skipped, ${compiler} not installed: ${command}")
    continue()
  endif()
  execute_process(COMMAND ${argv} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result
    OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "'${command}' failed (${result}):\n${out}")
  endif()
  message(STATUS "built: ${command}")
endforeach()

# The Linux build runs: without arguments it must print its usage and exit 2.
execute_process(COMMAND ${WORK}/read RESULT_VARIABLE result ERROR_VARIABLE err TIMEOUT 20)
if(NOT result EQUAL 2 OR NOT err MATCHES "^usage: read A\\.B\\.C\\.D")
  message(FATAL_ERROR "./read without arguments: exit ${result}, stderr:\n${err}")
endif()
