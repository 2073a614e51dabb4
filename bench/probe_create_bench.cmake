# The probe task over a real nats-server taking creates whose passwords must be decrypted, beside
# OpenSSL's own private-key rate on one core and on every core in the same run; and the reply
# time and peak memory of hostile creates (alias amplification, many encrypted values).
add_executable(probe_create_bench ${CMAKE_CURRENT_LIST_DIR}/probe_create_bench.cpp)
target_include_directories(probe_create_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(probe_create_bench PRIVATE probe test_support qmk_crypto_testing
                                                 OpenSSL::Crypto PkgConfig::NATS)
tarnwick_warnings(probe_create_bench)
# CI proves it runs: one short round, no figure asserted.
add_test(NAME probe_create_bench_smoke COMMAND probe_create_bench --smoke)
set_tests_properties(probe_create_bench_smoke PROPERTIES LABELS bench TIMEOUT 120)
