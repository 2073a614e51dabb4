list(APPEND QMK_LOGGER_OUTPUT_SOURCES file_output.cpp file_channel.cpp file_writer.cpp)
