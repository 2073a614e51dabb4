# Idle periodic sensors through the real scheduler, momo source and callback.
add_executable(idle_sensors_bench ${CMAKE_CURRENT_LIST_DIR}/e2e/idle_sensors_bench.cpp)
target_include_directories(idle_sensors_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(idle_sensors_bench PRIVATE tarnwick_core scheduler momo_source momo
                                                 test_modules Threads::Threads)
tarnwick_warnings(idle_sensors_bench)
# CI proves it runs: one short round on few sensors, no figure asserted.
add_test(NAME idle_sensors_bench_smoke COMMAND idle_sensors_bench --smoke)
set_tests_properties(idle_sensors_bench_smoke PROPERTIES LABELS bench TIMEOUT 120)
