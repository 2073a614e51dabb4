# The OpenTelemetry channel: our own OTLP/HTTP exporter on libcurl. The trace messages are
# generated from proto/otlp_trace.proto into a library of their own, without our warning flags.
set(otel_proto_dir ${PROJECT_SOURCE_DIR}/proto)
set(otel_generated_dir ${CMAKE_CURRENT_BINARY_DIR}/otel_generated)
set(otel_generated_sources
  ${otel_generated_dir}/otlp_trace.pb.cc ${otel_generated_dir}/otlp_trace.pb.h)
add_custom_command(
  OUTPUT ${otel_generated_sources}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${otel_generated_dir}
  COMMAND protobuf::protoc --cpp_out=${otel_generated_dir} -I ${otel_proto_dir}
          ${otel_proto_dir}/otlp_trace.proto
  DEPENDS ${otel_proto_dir}/otlp_trace.proto protobuf::protoc
  COMMENT "Generating C++ from otlp_trace.proto"
  VERBATIM)
add_library(qmk_logger_otel_generated STATIC ${otel_generated_sources})
target_include_directories(qmk_logger_otel_generated SYSTEM PUBLIC ${otel_generated_dir})
target_link_libraries(qmk_logger_otel_generated PUBLIC protobuf::libprotobuf)

list(APPEND QMK_LOGGER_OUTPUT_SOURCES
  otel_output.cpp otel_bridge.cpp otel_context.cpp otel_env.cpp otel_exporter.cpp otel_ids.cpp otel_processor.cpp)
list(APPEND QMK_LOGGER_OUTPUT_DEPS qmk_logger_otel_generated CURL::libcurl)

# Gzip request bodies need zlib; without it the exporter refuses "gzip" compression.
find_package(ZLIB QUIET)
if(ZLIB_FOUND)
  list(APPEND QMK_LOGGER_OUTPUT_DEPS ZLIB::ZLIB)
  set_property(SOURCE otel_exporter.cpp APPEND PROPERTY COMPILE_DEFINITIONS QMK_LOGGER_OTEL_GZIP=1)
endif()
