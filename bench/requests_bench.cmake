# Create and information requests over a real nats-server into the wired probe task, scheduler
# and momo source, beside a trivial nats.c responder on the same server in the same run.
add_executable(requests_bench ${CMAKE_CURRENT_LIST_DIR}/e2e/requests_bench.cpp)
target_include_directories(requests_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(requests_bench PRIVATE probe tarnwick_core scheduler momo_source momo
                                             test_modules test_support PkgConfig::NATS
                                             Threads::Threads)
tarnwick_warnings(requests_bench)
# CI proves it runs: one short round, no figure asserted.
add_test(NAME requests_bench_smoke COMMAND requests_bench --smoke)
set_tests_properties(requests_bench_smoke PROPERTIES LABELS bench TIMEOUT 120)
