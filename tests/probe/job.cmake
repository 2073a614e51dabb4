# Job requests: the steps from request bytes to scheduler commands and reply bytes.
if(TARGET probe)
  tarnwick_test(probe_job_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_test.cpp ${CMAKE_CURRENT_LIST_DIR}/job_error_test.cpp
    DEPS probe qmk_crypto_testing)
endif()
