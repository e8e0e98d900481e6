# The host tool's diagnosis (marvok-read --diagnose) and the plant file's
# scripts that carry an instrument from the field into the simulator.
if(NOT TARGET marvok_sim_core OR NOT TARGET marvok-read)
  return()
endif()
find_package(nlohmann_json 3.10 CONFIG REQUIRED)

add_executable(marvok_plant_script_tests ${CMAKE_CURRENT_LIST_DIR}/sim/plant_script_test.cpp)
target_link_libraries(marvok_plant_script_tests PRIVATE marvok_test_support marvok_static
  nlohmann_json::nlohmann_json)
gtest_discover_tests(marvok_plant_script_tests PROPERTIES LABELS sim TIMEOUT 60)
