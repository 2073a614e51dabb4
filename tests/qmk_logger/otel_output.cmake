# Tests of the otel output (target qmk_logger_otel_output_test).
