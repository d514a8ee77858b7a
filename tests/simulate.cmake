# Simulation: throttle_simul itself, and the driver behind `varnmap simulate`.
varnmap_unit_test(simulate_test simulate_test.cpp)

# The driver's functions, linked with the library's objects: throttle_simul
# is called directly instead of through dlopen().
varnmap_command_test(simulate_driver_test simulate_driver_test.cpp)

# The built command itself, run as a child process.
varnmap_unit_test(simulate_cli_test simulate_cli_test.cpp)
add_dependencies(simulate_cli_test varnmap libvarnmap)
