# The simulation engine: simulated hours, held against nothing held, and
# thousands of holds at once.
add_executable(simulate_bench simulate_bench.cpp)
target_compile_definitions(simulate_bench PRIVATE _GNU_SOURCE)
target_link_libraries(simulate_bench PRIVATE varnmap_cmd varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)
