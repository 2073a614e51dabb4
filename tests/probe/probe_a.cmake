# Tests of the subjects, trace context, information requests and heartbeat.
tarnwick_test(probe_subject_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subject_test.cpp
  DEPS probe)
