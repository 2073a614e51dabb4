list(APPEND QMK_LOGGER_OUTPUT_SOURCES journal_output.cpp)
