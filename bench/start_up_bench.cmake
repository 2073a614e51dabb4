# The real binary from its start to its first heartbeat over a real nats-server, beside OpenSSL's
# generation of the key the probe makes at start.
add_executable(start_up_bench ${CMAKE_CURRENT_LIST_DIR}/e2e/start_up_bench.cpp)
target_include_directories(start_up_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(start_up_bench PRIVATE test_support OpenSSL::Crypto PkgConfig::NATS
                                             Threads::Threads)
add_dependencies(start_up_bench tarnwick)
target_compile_definitions(start_up_bench PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>")
tarnwick_warnings(start_up_bench)
# CI proves it runs: one start, no figure asserted.
add_test(NAME start_up_bench_smoke COMMAND start_up_bench --smoke)
set_tests_properties(start_up_bench_smoke PROPERTIES LABELS bench TIMEOUT 120)
