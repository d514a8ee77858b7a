# Access lists: loading a file and the three callouts' matching.
add_executable(accesslist_bench accesslist_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(accesslist_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(accesslist_bench PRIVATE _GNU_SOURCE)
target_link_libraries(accesslist_bench PRIVATE varncore_shared varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)
# absl::flat_hash_set as a second baseline, for the benchmarks alone.
find_package(absl CONFIG QUIET)
if(TARGET absl::flat_hash_set)
  target_compile_definitions(accesslist_bench PRIVATE VARN_BENCH_ABSL)
  target_link_libraries(accesslist_bench PRIVATE absl::flat_hash_set absl::hash)
else()
  message(STATUS "accesslist_bench: Abseil not found, no absl::flat_hash_set baseline (install libabsl-dev)")
endif()

# IPv6 address lists against IPv4 ones: loading and the address callout.
add_executable(accesslist_net_bench accesslist_net_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(accesslist_net_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(accesslist_net_bench PRIVATE _GNU_SOURCE)
target_link_libraries(accesslist_net_bench PRIVATE varncore_shared varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)

# One callout called many times, for callgrind's instruction counts.
add_executable(accesslist_cost accesslist_cost.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(accesslist_cost PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_link_libraries(accesslist_cost PRIVATE varncore_shared varnhost varnmap_warnings Threads::Threads)
