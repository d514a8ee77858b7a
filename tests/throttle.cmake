# Throttle module: callouts, parsing, trace, evaluation and clock; tables.
varnmap_unit_test(throttle_test throttle_test.cpp)
varnmap_unit_test(throttle_table_test throttle_table_test.cpp)
