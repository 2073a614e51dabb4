# The probe task: the request subscriptions and the loop that serves them with the heartbeat.
list(APPEND PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_handlers.cpp
     ${CMAKE_CURRENT_LIST_DIR}/subscription.cpp ${CMAKE_CURRENT_LIST_DIR}/probe.cpp
     ${CMAKE_CURRENT_LIST_DIR}/decryption_pool.cpp)
list(APPEND PROBE_DEPS nats_client config momo scheduler qmk_crypto qmk_logger runtime)
