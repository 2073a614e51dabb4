# Reads arbitrary bytes as a configuration file (YAML layer and every reader) and as the value
# texts (byte size, NATS URL, UUID, level, interface), and checks the written forms read back.
if(TARGET config AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp)
  set(config_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  target_compile_options(config PRIVATE ${config_fuzz_flags})
  add_executable(fuzz_config ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp)
  target_compile_options(fuzz_config PRIVATE -fsanitize=fuzzer,address,undefined
                                             -fno-sanitize-recover=all)
  target_link_options(fuzz_config PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_config PRIVATE config)
  tarnwick_warnings(fuzz_config)
endif()
