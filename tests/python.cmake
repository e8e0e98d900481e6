# The Python binding (python/marvok) under pytest, against the built library
# and the simulator. Debian's python3 comes first: it is the one that has
# python3-pytest (a python3 earlier on PATH may not).
if(NOT TARGET marvok-sim)
  return()
endif()

find_program(MARVOK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(MARVOK_PYTHON3 python3)

# A sanitized library loads only into a process whose sanitizer runtime came
# first; the interpreter itself is not checked for leaks.
set(python_sanitizer_env)
if(MARVOK_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(python_sanitizer_env LD_PRELOAD=${asan_runtime} ASAN_OPTIONS=detect_leaks=0)
endif()

if(MARVOK_PYTHON3)
  # -p no:cacheprovider and no bytecode: the run leaves nothing in the
  # source tree. A skipped test fails the run (tests/python/conftest.py), and
  # so does pytest's "no tests ran" (exit 5). The wheel and pip install run
  # apart (python.package): they take most of the time, and only the library
  # as shipped is packaged, not a sanitized one.
  set(python_test_env
    MARVOK_LIBRARY=$<TARGET_FILE:marvok> MARVOK_SIM=$<TARGET_FILE:marvok-sim>
    MARVOK_SOURCE=${PROJECT_SOURCE_DIR}
    PYTHONPATH=${PROJECT_SOURCE_DIR}/python PYTHONDONTWRITEBYTECODE=1)
  set(pytest ${MARVOK_PYTHON3} -m pytest -p no:cacheprovider -o xfail_strict=true -v -ra)
  add_test(NAME python.pytest
    COMMAND ${CMAKE_COMMAND} -E env ${python_test_env} ${python_sanitizer_env}
      ${pytest} --ignore=${CMAKE_CURRENT_LIST_DIR}/python/test_package.py
        ${CMAKE_CURRENT_LIST_DIR}/python)
  set(python_tests python.pytest)
  if(NOT MARVOK_SANITIZE)
    add_test(NAME python.package
      COMMAND ${CMAKE_COMMAND} -E env ${python_test_env}
        ${pytest} ${CMAKE_CURRENT_LIST_DIR}/python/test_package.py)
    list(APPEND python_tests python.package)
  endif()
else()
  add_test(NAME python.pytest
    COMMAND sh -c "echo 'no python3 found: install python3-pytest (scripts/deps.sh)' >&2; exit 1")
  set(python_tests python.pytest)
endif()
set_tests_properties(${python_tests} PROPERTIES LABELS python TIMEOUT 300)
