# Reads the trace-context headers of a request (traceparent and tracestate) from arbitrary bytes
# and checks that what parses writes back to the same context.
if(TARGET probe AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/trace_context_fuzz.cpp)
  add_executable(fuzz_trace_context ${CMAKE_CURRENT_LIST_DIR}/trace_context_fuzz.cpp)
  target_compile_options(fuzz_trace_context PRIVATE -fsanitize=fuzzer,address,undefined
                                                    -fno-sanitize-recover=all)
  target_link_options(fuzz_trace_context PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_trace_context PRIVATE probe)
  tarnwick_warnings(fuzz_trace_context)
endif()
