list(APPEND QMK_LOGGER_OUTPUT_SOURCES
         journal_channel.cpp journal_encode.cpp journal_output.cpp journal_socket.cpp)
