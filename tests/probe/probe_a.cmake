# Tests of the subjects, trace context, information requests and heartbeat.
tarnwick_test(probe_subject_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subject_test.cpp
  DEPS probe)

# Trace context with the OpenTelemetry output on (a real bridge exporting to a loopback collector)
# and off; separate programs, since the logging dispatcher is installed once per process.
tarnwick_test(probe_trace_context_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_context_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/qmk_logger/otel_test_collector.cpp
  DEPS probe test_support)
tarnwick_test(probe_trace_context_off_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trace_context_off_test.cpp
  DEPS probe)

tarnwick_test(probe_info_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/info_test.cpp
  DEPS probe)

tarnwick_test(probe_heartbeat_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/heartbeat_test.cpp
  DEPS probe)

# The information handlers and the heartbeat against a real nats-server, with the core's side
# on a client-library connection of its own.
tarnwick_test(probe_info_nats_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/info_nats_test.cpp
  DEPS probe test_support)
tarnwick_test(probe_heartbeat_nats_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/heartbeat_nats_test.cpp
  DEPS probe test_support)
