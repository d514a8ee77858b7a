# Simulation: throttle_simul itself, and the driver behind `varnmap simulate`.
varnmap_unit_test(simulate_test simulate_test.cpp)
