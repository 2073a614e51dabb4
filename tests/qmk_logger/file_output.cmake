# Tests of the file output (target qmk_logger_file_output_test): the rotating writer and the
# channel against real files, and a real initialisation in a child program.
add_executable(qmk_logger_file_program file_program.cpp)
target_link_libraries(qmk_logger_file_program PRIVATE qmk_logger)
tarnwick_warnings(qmk_logger_file_program)

tarnwick_test(qmk_logger_file_output_test
  SOURCES file_output_test.cpp
  DEPS qmk_logger)
target_compile_definitions(qmk_logger_file_output_test
  PRIVATE QMK_LOGGER_FILE_PROGRAM="$<TARGET_FILE:qmk_logger_file_program>")
add_dependencies(qmk_logger_file_output_test qmk_logger_file_program)
