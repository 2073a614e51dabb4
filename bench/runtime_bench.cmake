add_executable(runtime_bench ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp)
target_link_libraries(runtime_bench PRIVATE runtime qmk_logger benchmark::benchmark Threads::Threads)
tarnwick_warnings(runtime_bench)
