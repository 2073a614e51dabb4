# The start-up banner and the system summary (sources appended to QMK_LOGGER_OUTPUT_SOURCES).
list(APPEND QMK_LOGGER_OUTPUT_SOURCES start_up.cpp system_info.cpp)
