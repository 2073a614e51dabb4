# Sends arbitrary bytes through the plug-in callback as a module would, down to the publisher
# queues, and checks that what arrives there decodes.
if(TARGET tarnwick_core AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/callback_fuzz.cpp)
  add_executable(fuzz_callback ${CMAKE_CURRENT_LIST_DIR}/callback_fuzz.cpp)
  target_compile_options(fuzz_callback PRIVATE -fsanitize=fuzzer,address,undefined
                                               -fno-sanitize-recover=all)
  target_link_options(fuzz_callback PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_callback PRIVATE tarnwick_core)
  tarnwick_warnings(fuzz_callback)
endif()
