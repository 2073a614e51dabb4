# Tests of the journal output (target qmk_logger_journal_output_test). The journal program runs
# in a child process where the process-wide dispatcher matters.
add_executable(qmk_logger_journal_program journal_program.cpp)
target_link_libraries(qmk_logger_journal_program PRIVATE qmk_logger)
tarnwick_warnings(qmk_logger_journal_program)

tarnwick_test(qmk_logger_journal_output_test
  SOURCES journal_output_test.cpp journal_test_receiver.cpp
  DEPS qmk_logger)
target_compile_definitions(qmk_logger_journal_output_test
  PRIVATE QMK_LOGGER_JOURNAL_PROGRAM="$<TARGET_FILE:qmk_logger_journal_program>")
add_dependencies(qmk_logger_journal_output_test qmk_logger_journal_program)

# The journal output against a real systemd-journald (target qmk_logger_journald_test), in a
# journal namespace each test starts for itself.
tarnwick_test(qmk_logger_journald_test SOURCES journald_test.cpp DEPS qmk_logger test_journald)
