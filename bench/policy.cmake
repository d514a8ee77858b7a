# The policy server: reading a request, deciding it, and a whole round trip
# over a socket, each against a floor measured in the same run.
add_executable(policy_bench policy_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_compile_definitions(policy_bench PRIVATE _GNU_SOURCE)
target_link_libraries(policy_bench PRIVATE varnmap_cmd varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)
