# Reads a received subject's tokens and its job token from arbitrary bytes, against a plain
# split and a reference reading of the job identity.
if(TARGET probe AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/subject_fuzz.cpp)
  add_executable(fuzz_subject ${CMAKE_CURRENT_LIST_DIR}/subject_fuzz.cpp)
  target_compile_options(fuzz_subject PRIVATE -fsanitize=fuzzer,address,undefined
                                              -fno-sanitize-recover=all)
  target_link_options(fuzz_subject PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_subject PRIVATE probe)
  tarnwick_warnings(fuzz_subject)
endif()
