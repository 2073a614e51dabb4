# The probe task against a real nats-server, with the core's side on a nats.c connection.
if(TARGET probe AND TARGET test_support)
  tarnwick_test(probe_task_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_test.cpp ${CMAKE_CURRENT_LIST_DIR}/subscription_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/decryption_pool_test.cpp
    DEPS probe test_support qmk_crypto_testing PkgConfig::NATS)
endif()
