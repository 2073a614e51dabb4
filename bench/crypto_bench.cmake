add_executable(crypto_bench ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp)
target_link_libraries(crypto_bench PRIVATE qmk_crypto qmk_crypto_testing OpenSSL::Crypto
                                           benchmark::benchmark)
tarnwick_warnings(crypto_bench)
