# The simulation engine: two simulated hours, held against nothing held.
add_executable(simulate_bench simulate_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_compile_definitions(simulate_bench PRIVATE _GNU_SOURCE)
target_link_libraries(simulate_bench PRIVATE varnmap_cmd varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)
