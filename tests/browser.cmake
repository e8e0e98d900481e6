# The simulator's browser console in a real browser: Debian's chromium,
# driven by playwright-core from the npm registry (pinned by
# tests/browser/package-lock.json), under node's own test runner. The build
# installs the package into the build folder with `npm ci`, so the tests,
# which run without a network, find it there.
if(NOT TARGET marvok-sim OR NOT TARGET marvok-read OR CMAKE_CROSSCOMPILING)
  return()
endif()
# The page is the same in every build, and its figures are timed: the
# sanitized build's slower simulator would prove nothing more.
if(MARVOK_SANITIZE)
  return()
endif()

find_program(MARVOK_NODE node)
find_program(MARVOK_NPM npm)
find_program(MARVOK_CHROMIUM chromium)
if(NOT MARVOK_NODE OR NOT MARVOK_NPM OR NOT MARVOK_CHROMIUM)
  add_test(NAME browser.console
    COMMAND sh -c "echo 'browser tests need node, npm and chromium: run scripts/deps.sh' >&2; exit 1")
  set_tests_properties(browser.console PROPERTIES LABELS browser)
  return()
endif()

set(browser_dir ${CMAKE_BINARY_DIR}/browser)
set(browser_source ${CMAKE_CURRENT_LIST_DIR}/browser)
file(MAKE_DIRECTORY ${browser_dir})
# npm ci writes node_modules/.package-lock.json last; it is the stamp.
add_custom_command(OUTPUT ${browser_dir}/node_modules/.package-lock.json
  COMMAND ${CMAKE_COMMAND} -E copy ${browser_source}/package.json ${browser_source}/package-lock.json ${browser_dir}
  COMMAND ${MARVOK_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${browser_dir}
  DEPENDS ${browser_source}/package.json ${browser_source}/package-lock.json
  COMMENT "Installing playwright-core for the browser tests (npm ci)"
  VERBATIM)
add_custom_target(marvok_browser_deps ALL DEPENDS ${browser_dir}/node_modules/.package-lock.json)

set(browser_env
  MARVOK_SIM=$<TARGET_FILE:marvok-sim>
  MARVOK_READ=$<TARGET_FILE:marvok-read>
  MARVOK_LIBRARY=$<TARGET_FILE:marvok>
  MARVOK_CHROMIUM=${MARVOK_CHROMIUM}
  MARVOK_NODE_MODULES=${browser_dir}/node_modules
  MARVOK_ARTIFACTS=${browser_dir}/artifacts)

# The page's pure functions (values, replies, filters, scripts) under node
# alone, quick and without a browser.
add_test(NAME browser.format COMMAND ${MARVOK_NODE} --test ${browser_source}/format.test.mjs)
set_tests_properties(browser.format PROPERTIES LABELS browser TIMEOUT 60)

# One test program per plant: the 1,000-instrument console cases, and the
# 10,000-instrument figures, which run alone so that other tests do not
# stretch them.
add_test(NAME browser.console
  COMMAND ${CMAKE_COMMAND} -E env ${browser_env}
    ${MARVOK_NODE} --test ${browser_source}/console.test.mjs)
set_tests_properties(browser.console PROPERTIES LABELS browser TIMEOUT 300)
add_test(NAME browser.large_plant
  COMMAND ${CMAKE_COMMAND} -E env ${browser_env}
    ${MARVOK_NODE} --test ${browser_source}/large_plant.test.mjs)
set_tests_properties(browser.large_plant PROPERTIES LABELS browser TIMEOUT 300 RUN_SERIAL TRUE)
