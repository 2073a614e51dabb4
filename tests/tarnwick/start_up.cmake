# The start-up and shutdown sequence: the run phase on real tasks, the signal handler with real
# signals, and the real binary as a running child process.
if(TARGET tarnwick_start_up)
  tarnwick_test(tarnwick_start_up_test
    SOURCES start_up_run_phase_test.cpp start_up_signals_test.cpp
    DEPS tarnwick_start_up)

  tarnwick_test(tarnwick_start_up_binary_test INTEGRATION
    SOURCES start_up_binary_test.cpp
    DEPS Threads::Threads)
  add_dependencies(tarnwick_start_up_binary_test tarnwick)
  target_compile_definitions(tarnwick_start_up_binary_test
                             PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>")
endif()

# The binary against a real nats-server.
if(TARGET tarnwick_start_up AND TARGET test_support)
  tarnwick_test(tarnwick_start_up_nats_test INTEGRATION
    SOURCES start_up_nats_test.cpp
    DEPS test_support test_modules protobuf_messages PkgConfig::NATS Threads::Threads)
  add_dependencies(tarnwick_start_up_nats_test tarnwick)
  target_compile_definitions(tarnwick_start_up_nats_test
                             PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>")
endif()
