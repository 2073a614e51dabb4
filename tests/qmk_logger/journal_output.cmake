# Tests of the journal output (target qmk_logger_journal_output_test).
tarnwick_test(qmk_logger_journal_output_test
  SOURCES journal_output_test.cpp journal_test_receiver.cpp
  DEPS qmk_logger)
