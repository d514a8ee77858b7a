# Table semaphore: bounded waits, holder record, recovery after a killed holder.
varnmap_unit_test(throttle_lock_test throttle_lock_test.cpp)

# varnmap throttle show / clear: the command's functions, linked beside the
# library's objects so that tests can fill tables through the real callouts
# and read them back through the command.
varnmap_command_test(throttle_cli_test throttle_cli_test.cpp)
# The same verbs on the larger tables of VARN_THROTTLE_SLOTS.
varnmap_command_test(throttle_buckets_cli_test throttle_buckets_cli_test.cpp)
