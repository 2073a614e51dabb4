# Reads arbitrary text of up to 1 MiB as the YAML sensor data of a create request, with an oracle
# on what one input may cost: its decoding's peak of heap memory and its time, each bounded by a
# multiple of the input's size.
add_executable(fuzz_sensor_yaml ${CMAKE_CURRENT_LIST_DIR}/sensor_yaml_fuzz.cpp)
target_compile_options(fuzz_sensor_yaml PRIVATE -fsanitize=fuzzer,address,undefined
                                                -fno-sanitize-recover=all)
target_link_options(fuzz_sensor_yaml PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_sensor_yaml PRIVATE protobuf_messages)
tarnwick_warnings(fuzz_sensor_yaml)
