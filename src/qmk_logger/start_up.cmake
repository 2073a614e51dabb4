# The start-up banner and the system summary (sources appended to QMK_LOGGER_OUTPUT_SOURCES).
