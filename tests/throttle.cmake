# Throttle module: callouts, parsing, trace, evaluation and clock; tables.
varnmap_unit_test(throttle_test throttle_test.cpp)
varnmap_unit_test(throttle_table_test throttle_table_test.cpp)
# The one reading of a numeric tailor option.
varnmap_unit_test(throttle_tailor_test throttle_tailor_test.cpp)
# Faults of tables and holds, each test named after the fault it pins.
varnmap_unit_test(throttle_fault_test throttle_fault_test.cpp)
varnmap_unit_test(throttle_trace_test throttle_trace_test.cpp)
# IPv6 clients counted by prefix, and the side file of digests.
varnmap_command_test(throttle_prefix_test throttle_prefix_test.cpp)
# The larger tables of VARN_THROTTLE_SLOTS, and uncounted accepts on either layout.
varnmap_unit_test(throttle_buckets_test throttle_buckets_test.cpp)
