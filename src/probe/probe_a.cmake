# Subjects and job identities, trace-context headers, information requests and the heartbeat.
list(APPEND PROBE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/subject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heartbeat.cpp)
list(APPEND PROBE_DEPS
  momo_source momo scheduler config nats_client protobuf_messages runtime qmk_logger
  Boost::headers fmt::fmt)
