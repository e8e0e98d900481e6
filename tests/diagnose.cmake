# The host tool's diagnosis (marvok-read --diagnose) and the plant file's
# scripts that carry an instrument from the field into the simulator.
if(NOT TARGET marvok_sim_core OR NOT TARGET marvok-read)
  return()
endif()
find_package(nlohmann_json 3.10 CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

add_executable(marvok_plant_script_tests ${CMAKE_CURRENT_LIST_DIR}/sim/plant_script_test.cpp)
target_link_libraries(marvok_plant_script_tests PRIVATE marvok_test_support marvok_static
  nlohmann_json::nlohmann_json)
gtest_discover_tests(marvok_plant_script_tests PROPERTIES LABELS sim TIMEOUT 60 NO_PRETTY_VALUES)

# The tool and the library as built for the product but for the connect
# limit on a peer that never answers: 300 ms instead of 21 s, so that the
# cases of an address that drops connections take a fraction of a second.
add_library(marvok_diagnose_short_net OBJECT ${PROJECT_SOURCE_DIR}/platform/net_posix.cpp)
marvok_library_objects(marvok_diagnose_short_net)
target_compile_definitions(marvok_diagnose_short_net PRIVATE NET_CONNECT_LIMIT_MS=300)
add_library(marvok_short_connect SHARED $<TARGET_OBJECTS:marvok_objects>
  $<TARGET_OBJECTS:marvok_diagnose_short_net> $<TARGET_OBJECTS:marvok_pause>)
set_target_properties(marvok_short_connect PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/short-connect)
target_link_options(marvok_short_connect PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/exports/marvok.map -Wl,--no-undefined)

get_target_property(tool_sources marvok-read SOURCES)
get_target_property(tool_dir marvok-read SOURCE_DIR)
list(TRANSFORM tool_sources PREPEND ${tool_dir}/ REGEX "^[^/]")
add_executable(marvok_read_short_connect ${tool_sources})
foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_FEATURES LINK_LIBRARIES)
  get_target_property(value marvok-read ${property})
  if(value)
    set_property(TARGET marvok_read_short_connect PROPERTY ${property} "${value}")
  endif()
endforeach()
target_compile_definitions(marvok_read_short_connect PRIVATE MARVOK_READ_CONNECT_LIMIT_MS=300)
set_target_properties(marvok_read_short_connect PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/short-connect)

add_executable(marvok_diagnose_tests ${CMAKE_CURRENT_LIST_DIR}/tool/diagnose_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool/read_hints_test.cpp)
target_link_libraries(marvok_diagnose_tests PRIVATE marvok_test_support marvok_static
  nlohmann_json::nlohmann_json)
target_compile_definitions(marvok_diagnose_tests PRIVATE
  MARVOK_READ_SHORT_CONNECT="$<TARGET_FILE:marvok_read_short_connect>"
  MARVOK_SHORT_CONNECT_LIBRARY="$<TARGET_FILE:marvok_short_connect>"
  MARVOK_SIM_PROGRAM="$<TARGET_FILE:marvok-sim>")
add_dependencies(marvok_diagnose_tests marvok_read_short_connect marvok_short_connect marvok-sim)
# A silent instrument keeps a diagnosis waiting about 40 s, then the round
# trip's library another 8 s.
gtest_discover_tests(marvok_diagnose_tests PROPERTIES LABELS tool TIMEOUT 150 NO_PRETTY_VALUES)

# The Windows tool's diagnosis under Wine, against the Linux simulator, when
# the Wine tests are on (tests/CMakeLists.txt sets up Wine and its prefix).
if(MARVOK_WIN64_BIN AND MARVOK_WIN32_BIN AND MARVOK_WINE64 AND MARVOK_WINE32)
  add_executable(marvok_diagnose_wine_tests ${CMAKE_CURRENT_LIST_DIR}/tool/diagnose_wine_test.cpp)
  target_link_libraries(marvok_diagnose_wine_tests PRIVATE marvok_test_support nlohmann_json::nlohmann_json)
  target_compile_definitions(marvok_diagnose_wine_tests PRIVATE
    MARVOK_WINE64="${MARVOK_WINE64}" MARVOK_WINE32="${MARVOK_WINE32}"
    MARVOK_WIN64_BIN="${MARVOK_WIN64_BIN}" MARVOK_WIN32_BIN="${MARVOK_WIN32_BIN}"
    MARVOK_WINEPREFIX="${CMAKE_BINARY_DIR}/wineprefix"
    MARVOK_READ_PROGRAM="$<TARGET_FILE:marvok-read>" MARVOK_LIBRARY="$<TARGET_FILE:marvok>")
  add_dependencies(marvok_diagnose_wine_tests marvok-read marvok)
  gtest_discover_tests(marvok_diagnose_wine_tests TEST_PREFIX "wine."
    PROPERTIES LABELS wine TIMEOUT 300 FIXTURES_REQUIRED wine_prefix
    DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
endif()
