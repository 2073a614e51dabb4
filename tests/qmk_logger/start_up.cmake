# Tests of the start-up banner and the system summary; one case feeds it the real configuration
# record.
tarnwick_test(qmk_logger_start_up_test
  SOURCES start_up_test.cpp start_up_config_test.cpp system_info_test.cpp
  DEPS qmk_logger config)
