# The installed tree: `cmake --install` into a fresh prefix, then the
# command, its man page and completion, pkg-config and the CMake package.
add_test(NAME install_prefix
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
    ${PROJECT_SOURCE_DIR} "${CMAKE_C_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}")
set_tests_properties(install_prefix PROPERTIES TIMEOUT 120)

# The policy server started as systemd starts it: a listening socket passed
# as descriptor 3 and readiness told on NOTIFY_SOCKET.
varnmap_unit_test(policy_systemd_test policy_systemd_test.cpp policy_fixture.cpp)
add_dependencies(policy_systemd_test varnmap libvarnmap)

# The Debian packages built from a copy of the tree and checked with
# lintian, dpkg-deb and systemd-analyze (tests/package_test.sh; exit 77
# where the packaging tools are missing).  It builds the project again,
# without tests, on four jobs.
add_test(NAME debian_package COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh
  ${PROJECT_SOURCE_DIR} 4)
set_tests_properties(debian_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)

# The job count of the build scripts (scripts/jobs).
add_test(NAME build_jobs COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/jobs_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(build_jobs PROPERTIES TIMEOUT 30)
