# The plug-in side of the application core: the callback modules report through, the arbitrator
# that routes their results to the two publishers' queues, the mapping of module log lines, and the
# preparation of the module directory. Of the publishers it needs only their queues, so it does
# not link the publisher and its NATS client.
if(TARGET momo)
  tarnwick_component(tarnwick_core
    SOURCES
      arbitrator.cpp
      callback.cpp
      momo_directories.cpp
      momo_logging.cpp
      qualify.cpp
    DEPS momo publisher_queue protobuf_messages qmk_logger runtime config)
  list(APPEND TARNWICK_EXECUTABLE_DEPS tarnwick_core)
endif()
