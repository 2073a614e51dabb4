# The plug-in side of the application core.
if(TARGET tarnwick_core)
  # Pure parts and the callback with its tables given; the process-wide slots stay empty here.
  tarnwick_test(tarnwick_core_test
    SOURCES arbitrator_test.cpp callback_test.cpp momo_logging_test.cpp qualify_test.cpp
    DEPS tarnwick_core)

  # Real modules calling the real callback. One program sets the process-wide arbitrator, the
  # other never does (and prepares module directories on real temporary directories).
  tarnwick_test(tarnwick_plugin_module_test
    SOURCES plugin_module_test.cpp ${PROJECT_SOURCE_DIR}/tests/momo/temp_dir.cpp
    DEPS tarnwick_core test_modules)
  tarnwick_test(tarnwick_plugin_start_test
    SOURCES plugin_start_test.cpp ${PROJECT_SOURCE_DIR}/tests/momo/temp_dir.cpp
    DEPS tarnwick_core test_modules)
endif()
