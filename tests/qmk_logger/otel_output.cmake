# Tests of the otel output (target qmk_logger_otel_output_test): the exporter, the batch processor
# and the bridge against a real HTTP collector in the test, and a real initialisation in a child
# program.
add_executable(qmk_logger_otel_program otel_program.cpp)
target_link_libraries(qmk_logger_otel_program PRIVATE qmk_logger)
tarnwick_warnings(qmk_logger_otel_program)

tarnwick_test(qmk_logger_otel_output_test
  SOURCES otel_output_test.cpp otel_init_test.cpp otel_test_collector.cpp
  DEPS qmk_logger)
target_compile_definitions(qmk_logger_otel_output_test
  PRIVATE QMK_LOGGER_OTEL_PROGRAM="$<TARGET_FILE:qmk_logger_otel_program>")
add_dependencies(qmk_logger_otel_output_test qmk_logger_otel_program)
# The gzip test reads the body back with zlib, when the build has it.
find_package(ZLIB QUIET)
if(ZLIB_FOUND)
  target_link_libraries(qmk_logger_otel_output_test PRIVATE ZLIB::ZLIB)
  target_compile_definitions(qmk_logger_otel_output_test PRIVATE QMK_LOGGER_TEST_GZIP=1)
endif()
