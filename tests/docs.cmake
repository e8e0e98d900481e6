# The commands the README and the docs pages show, run as written
# (tests/docs/walk_docs.py; a page opts a block in with <!-- walk -->). They
# name build/linux/bin, so only the linux preset's own build runs them, and
# not a sanitized one. Each block is bounded; the whole walk runs in a
# private network namespace, and alone, since the pages start simulators
# and give them a second to listen, and build into build/linux.
if(NOT TARGET marvok-sim OR NOT TARGET marvok-read OR MARVOK_SANITIZE
   OR NOT CMAKE_BINARY_DIR STREQUAL "${PROJECT_SOURCE_DIR}/build/linux")
  return()
endif()

find_program(MARVOK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MARVOK_PYTHON3 python3)
find_program(MARVOK_UNSHARE unshare)
# The README's Install installs the Debian package: the walk runs in
# tests/install/sandbox.sh, whose /usr, /etc and /var are thrown away.
add_test(NAME docs.walk
  COMMAND ${MARVOK_UNSHARE} --net ${CMAKE_CURRENT_LIST_DIR}/install/sandbox.sh sh -c
    "ip link set lo up && exec \"$0\" \"$@\""
    ${MARVOK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/walk_docs.py ${PROJECT_SOURCE_DIR})
set_tests_properties(docs.walk PROPERTIES LABELS docs TIMEOUT 600 RUN_SERIAL TRUE)

# scripts/run.sh's options and its note on faults; it reconfigures and
# builds build/linux (a no-op by then), so it too runs alone.
add_test(NAME scripts.run
  COMMAND ${MARVOK_UNSHARE} --net sh -c "ip link set lo up && exec \"$0\" \"$@\""
    ${CMAKE_CURRENT_LIST_DIR}/scripts/check_run.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(scripts.run PROPERTIES LABELS docs TIMEOUT 600 RUN_SERIAL TRUE)

# No shipped text (the pages, the zip's README.txt, the Python package, the
# header, the examples, the manual pages) tells hosts to keep their calls
# from overlapping: the library runs them one after another.
add_test(NAME docs.thread_advice
  COMMAND ${MARVOK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/check_advice.py
    ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/man)
set_tests_properties(docs.thread_advice PROPERTIES LABELS docs TIMEOUT 60)

# The walker's own rules on small blocks (which comments are output, which
# curl calls are refused), so that it cannot pass by checking nothing.
add_test(NAME docs.walk_rules
  COMMAND ${MARVOK_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/docs/walk_rules_test.py)
set_tests_properties(docs.walk_rules PROPERTIES LABELS docs TIMEOUT 60)
