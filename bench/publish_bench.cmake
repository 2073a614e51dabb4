# Results through the callback to the acknowledged stream of a nats-server started here, beside
# raw nats.c publishing the same batches (one in flight, and a window) in the same run.
add_executable(publish_bench ${CMAKE_CURRENT_LIST_DIR}/e2e/publish_bench.cpp)
target_include_directories(publish_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(publish_bench PRIVATE tarnwick_core publisher momo test_modules test_support
                                            PkgConfig::NATS Threads::Threads)
tarnwick_warnings(publish_bench)
# CI proves it runs: one short round, no figure asserted.
add_test(NAME publish_bench_smoke COMMAND publish_bench --smoke)
set_tests_properties(publish_bench_smoke PROPERTIES LABELS bench TIMEOUT 120)
