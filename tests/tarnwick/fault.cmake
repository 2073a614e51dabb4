# The fault suite: the real binary against real servers that are killed, stalled, put into lame
# duck mode or lost from a cluster, counting every numbered result in the stream. Its own label,
# so that it runs alone (ctest -L fault) and after the rest in CI; each scenario is a test of its
# own, so that they run side by side.
if(TARGET tarnwick_start_up AND TARGET test_support)
  tarnwick_test(tarnwick_fault_test LABEL fault TIMEOUT 120
    SOURCES fault_test.cpp
    DEPS test_support test_modules protobuf_messages PkgConfig::NATS Threads::Threads)
  add_dependencies(tarnwick_fault_test tarnwick)
  target_compile_definitions(tarnwick_fault_test PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>")
endif()
