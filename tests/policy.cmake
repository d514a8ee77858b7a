# The policy server: the protocol reader, the rules and the value checks in
# process; the built command over sockets and standard input.
varnmap_command_test(policy_test policy_test.cpp)
varnmap_unit_test(policy_server_test policy_server_test.cpp)
add_dependencies(policy_server_test varnmap libvarnmap)
