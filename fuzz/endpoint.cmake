# Drives one connection of the monitoring endpoint (HTTP/1.1, h2c upgrade, HTTP/2 with prior
# knowledge) with arbitrary bytes through a socket pair; a connection must end soon after its
# peer stops sending.
if(TARGET monitoring_endpoint AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/endpoint_fuzz.cpp)
  add_executable(fuzz_endpoint ${CMAKE_CURRENT_LIST_DIR}/endpoint_fuzz.cpp)
  target_compile_options(fuzz_endpoint PRIVATE -fsanitize=fuzzer,address,undefined
                                               -fno-sanitize-recover=all)
  target_link_options(fuzz_endpoint PRIVATE -fsanitize=fuzzer,address,undefined)
  # The metrics channels a probe would have, as the endpoint's own tests make them.
  target_include_directories(fuzz_endpoint PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_endpoint PRIVATE monitoring_endpoint)
  tarnwick_warnings(fuzz_endpoint)
endif()
