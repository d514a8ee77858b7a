# Access lists: loading a file and the three callouts' matching.
add_executable(accesslist_bench accesslist_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(accesslist_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(accesslist_bench PRIVATE _GNU_SOURCE)
target_link_libraries(accesslist_bench PRIVATE varncore_shared varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)

# IPv6 address lists against IPv4 ones: loading and the address callout.
add_executable(accesslist_net_bench accesslist_net_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(accesslist_net_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(accesslist_net_bench PRIVATE _GNU_SOURCE)
target_link_libraries(accesslist_net_bench PRIVATE varncore_shared varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)
