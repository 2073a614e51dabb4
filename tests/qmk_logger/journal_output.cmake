# Tests of the journal output (target qmk_logger_journal_output_test).
