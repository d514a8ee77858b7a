# Simulation: throttle_simul itself, and the driver behind `varnmap simulate`.
varnmap_unit_test(simulate_test simulate_test.cpp)

# The driver's functions, in process: the engine runs on the core it links.
varnmap_command_test(simulate_driver_test simulate_driver_test.cpp)

# The built command itself, run as a child process.
varnmap_unit_test(simulate_cli_test simulate_cli_test.cpp)
add_dependencies(simulate_cli_test varnmap libvarnmap)

# Parameters for "at most N in any T", proposed and checked in process.
varnmap_command_test(simulate_tune_test simulate_tune_test.cpp)
