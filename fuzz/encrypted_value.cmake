# Parses arbitrary text as an encrypted setting value (both forms, with their strict base64) and
# decrypts what parses with a key of the run; base64 must read back exactly what it writes.
add_executable(fuzz_encrypted_value ${CMAKE_CURRENT_LIST_DIR}/encrypted_value_fuzz.cpp)
target_compile_options(fuzz_encrypted_value PRIVATE -fsanitize=fuzzer,address,undefined
                                                    -fno-sanitize-recover=all)
target_link_options(fuzz_encrypted_value PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_encrypted_value PRIVATE qmk_crypto)
tarnwick_warnings(fuzz_encrypted_value)
