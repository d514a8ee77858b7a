# The policy server: the protocol reader, the rules and the value checks in
# process; the built command over sockets and standard input.
varnmap_command_test(policy_test policy_test.cpp)
# The process tests share one fixture (policy_fixture.h): the built command
# started as a child, its socket, its event log and the waits on them.
varnmap_unit_test(policy_server_test policy_server_test.cpp policy_fixture.cpp)
add_dependencies(policy_server_test varnmap libvarnmap)
# What may be planted in the server's way: a FIFO as the rules file, a stuck
# server on the socket's path, a sender that forges decision-line fields.
varnmap_unit_test(policy_hostile_test policy_hostile_test.cpp policy_fixture.cpp)
add_dependencies(policy_hostile_test varnmap libvarnmap)

# End to end: a private Postfix instance asks the built command through its
# spawn service (tests/policy_postfix.sh; exit 77 where Postfix cannot be
# started).  It edits the default main.cf's alternate_config_directories for
# its run, so no two runs overlap.
add_test(NAME policy_postfix COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/policy_postfix.sh
  ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(policy_postfix PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240
  RESOURCE_LOCK postfix)
# The watch that cuts throttle holds short, in process.
varnmap_command_test(policy_hold_test policy_hold_test.cpp)
# The logs: the reopen racing with writers, the syslog lines and options in
# process; the shipped logrotate snippet rotating a standing server's log
# (exit 77 without logrotate); the lines reaching a syslog socket of the
# test's own in a private mount namespace (exit 77 without one).
varnmap_command_test(policy_log_test policy_log_test.cpp policy_fixture.cpp)
add_test(NAME policy_logrotate COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/policy_logrotate.sh
  ${CMAKE_BINARY_DIR}/bin ${PROJECT_SOURCE_DIR}/packaging/logrotate/varnmap)
set_tests_properties(policy_logrotate PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
add_test(NAME policy_syslog COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/policy_syslog.sh
  ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(policy_syslog PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
# The metrics endpoint scraped by curl and checked by promtool (skipped
# where either is missing), its bounds, and the counts behind it.
varnmap_command_test(policy_metrics_test policy_metrics_test.cpp policy_fixture.cpp)
# With redis-server, the Redis outage's end is shown too.
if(TARGET libvarnmap_redis AND VARNMAP_REDIS_SERVER_BIN)
  target_compile_definitions(policy_metrics_test PRIVATE
    VARNMAP_REDIS_SERVER="${VARNMAP_REDIS_SERVER_BIN}")
endif()
