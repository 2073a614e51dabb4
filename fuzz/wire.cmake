# Decodes every message the probe reads from outside (the core's requests, a module's
# MomoMessage, YAML sensor data) from arbitrary bytes, renders what decodes and checks that it
# survives a round trip. The helpers are compiled a second time with the fuzzer's coverage and
# sanitizers, so that the plain protobuf_messages library stays linkable into the other targets
# of this build.
if(TARGET protobuf_messages AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/wire_fuzz.cpp)
  get_target_property(wire_sources protobuf_messages SOURCES)
  get_target_property(wire_source_dir protobuf_messages SOURCE_DIR)
  list(TRANSFORM wire_sources PREPEND ${wire_source_dir}/)
  set(wire_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)

  add_library(protobuf_messages_fuzz STATIC ${wire_sources})
  target_include_directories(protobuf_messages_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(protobuf_messages_fuzz PUBLIC protobuf_messages_generated
                                                      protobuf::libprotobuf yaml-cpp)
  target_compile_options(protobuf_messages_fuzz PRIVATE ${wire_fuzz_flags})
  tarnwick_warnings(protobuf_messages_fuzz)

  add_executable(fuzz_wire ${CMAKE_CURRENT_LIST_DIR}/wire_fuzz.cpp)
  target_compile_options(fuzz_wire PRIVATE -fsanitize=fuzzer,address,undefined
                                           -fno-sanitize-recover=all)
  target_link_options(fuzz_wire PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_wire PRIVATE protobuf_messages_fuzz)
  tarnwick_warnings(fuzz_wire)
endif()
