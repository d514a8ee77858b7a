# Throttle callouts against the floor of the same work done bare.
add_executable(throttle_bench throttle_bench.cpp $<TARGET_OBJECTS:varnutil_obj>)
target_include_directories(throttle_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-util)
target_compile_definitions(throttle_bench PRIVATE _GNU_SOURCE)
target_link_libraries(throttle_bench PRIVATE varnhost varnmap_warnings benchmark::benchmark
  Threads::Threads)

# Finding a table among many contexts.
add_executable(throttle_registry_bench throttle_registry_bench.cpp $<TARGET_OBJECTS:varnutil_obj>)
target_include_directories(throttle_registry_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-util)
target_compile_definitions(throttle_registry_bench PRIVATE _GNU_SOURCE)
target_link_libraries(throttle_registry_bench PRIVATE varnhost varnmap_warnings benchmark::benchmark
  Threads::Threads)
