# The results callback with 16 real module threads reporting at once.
add_executable(callback_bench ${CMAKE_CURRENT_LIST_DIR}/e2e/callback_bench.cpp)
target_include_directories(callback_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(callback_bench PRIVATE tarnwick_core momo test_modules Threads::Threads)
tarnwick_warnings(callback_bench)
# CI proves it runs: one short round, no figure asserted.
add_test(NAME callback_bench_smoke COMMAND callback_bench --smoke)
set_tests_properties(callback_bench_smoke PROPERTIES LABELS bench TIMEOUT 120)
