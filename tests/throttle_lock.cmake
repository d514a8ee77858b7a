# Table semaphore: bounded waits, holder record, recovery after a killed holder.
varnmap_unit_test(throttle_lock_test throttle_lock_test.cpp)

# varnmap throttle show / clear: the command's functions, linked beside the
# library's objects so that tests can fill tables through the real callouts
# and compare the command's copy of the slot key with the library's.
varnmap_unit_test(throttle_cli_test throttle_cli_test.cpp
  ${PROJECT_SOURCE_DIR}/cmd/varnmap/throttle_inspect.cpp)
target_include_directories(throttle_cli_test PRIVATE ${PROJECT_SOURCE_DIR}/cmd/varnmap)
add_dependencies(throttle_cli_test varnmap)
