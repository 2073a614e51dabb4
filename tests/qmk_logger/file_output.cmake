# Tests of the file output (target qmk_logger_file_output_test).
