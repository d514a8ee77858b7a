# Access lists: loading a file and the three callouts' matching.
add_executable(accesslist_bench accesslist_bench.cpp $<TARGET_OBJECTS:varnutil_obj>)
target_include_directories(accesslist_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-util)
target_compile_definitions(accesslist_bench PRIVATE _GNU_SOURCE)
target_link_libraries(accesslist_bench PRIVATE varnutil_shared varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)
