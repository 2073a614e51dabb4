# The start-up and shutdown sequence: the run phase on real tasks and the signal handler with real
# signals.
if(TARGET tarnwick_start_up)
  tarnwick_test(tarnwick_start_up_test
    SOURCES start_up_run_phase_test.cpp start_up_signals_test.cpp
    DEPS tarnwick_start_up)
endif()

