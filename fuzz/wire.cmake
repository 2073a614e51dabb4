# Decodes every message the probe reads from outside (the core's requests, a module's
# MomoMessage, YAML sensor data) from arbitrary bytes, renders what decodes and checks that it
# survives a round trip. The fuzz build instruments every library, protobuf_messages included.
if(TARGET protobuf_messages AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/wire_fuzz.cpp)
  add_executable(fuzz_wire ${CMAKE_CURRENT_LIST_DIR}/wire_fuzz.cpp)
  target_compile_options(fuzz_wire PRIVATE -fsanitize=fuzzer,address,undefined
                                           -fno-sanitize-recover=all)
  target_link_options(fuzz_wire PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_wire PRIVATE protobuf_messages)
  tarnwick_warnings(fuzz_wire)
endif()
