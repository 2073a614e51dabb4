# Job requests: the steps from a request's bytes to a scheduler command and the reply bytes.
list(APPEND PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/job.cpp ${CMAKE_CURRENT_LIST_DIR}/job_error.cpp)
list(APPEND PROBE_DEPS scheduler momo protobuf_messages qmk_crypto qmk_logger runtime)
