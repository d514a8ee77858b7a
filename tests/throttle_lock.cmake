# Table semaphore: bounded waits, holder record, recovery after a killed holder.
varnmap_unit_test(throttle_lock_test throttle_lock_test.cpp)
