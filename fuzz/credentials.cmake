# Reads a NATS credentials file and an NKey seed from arbitrary bytes, and checks what a seed
# that decodes gives.
if(TARGET nats_client AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/credentials_fuzz.cpp)
  add_executable(fuzz_credentials ${CMAKE_CURRENT_LIST_DIR}/credentials_fuzz.cpp)
  target_compile_options(fuzz_credentials PRIVATE -fsanitize=fuzzer,address,undefined
                                                  -fno-sanitize-recover=all)
  target_link_options(fuzz_credentials PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_credentials PRIVATE nats_client)
  tarnwick_warnings(fuzz_credentials)
endif()
