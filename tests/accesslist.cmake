# The access-list module: store, loader, callouts, relayed list and dumps.
varnmap_unit_test(accesslist_test accesslist_test.cpp)
varnmap_unit_test(accesslist_loader_test accesslist_loader_test.cpp)
varnmap_unit_test(accesslist_callout_test accesslist_callout_test.cpp)
varnmap_unit_test(accesslist_relayed_test accesslist_relayed_test.cpp)
varnmap_unit_test(accesslist_index_test accesslist_index_test.cpp)
varnmap_unit_test(accesslist_groups_test accesslist_groups_test.cpp)
varnmap_unit_test(accesslist_net_test accesslist_net_test.cpp)
varnmap_unit_test(accesslist_warnings_test accesslist_warnings_test.cpp)
varnmap_unit_test(accesslist_rewrite_test accesslist_rewrite_test.cpp)
varnmap_unit_test(accesslist_reload_test accesslist_reload_test.cpp)
# The same tests with readers on the sequentially consistent slot store, as
# in a process whose kernel or seccomp filter refuses expedited membarrier.
set(VARNMAP_TEST_PREFIX "Symmetric.")
varnmap_unit_test(accesslist_reload_symmetric_test accesslist_reload_test.cpp)
unset(VARNMAP_TEST_PREFIX)
target_compile_definitions(accesslist_reload_symmetric_test PRIVATE VARNMAP_RELOAD_SYMMETRIC)

# A real address list: one country's ranges from the location database of
# Debian's tor-geoipdb, loaded and asked 10,000 times through varnmap batch,
# each answer checked against Python's ipaddress.  scripts/install-deps
# installs python3 and unpacks the database where the package is absent;
# skipped only where neither could be had.
add_test(NAME AccesslistGeoip.CountryListAnswersAsPythonIpaddress
  COMMAND sh -c "command -v python3 >/dev/null || exit 77; exec python3 \"$0\" --varnmap \"$1\""
    ${PROJECT_SOURCE_DIR}/scripts/geoip-check $<TARGET_FILE:varnmap>)
set_tests_properties(AccesslistGeoip.CountryListAnswersAsPythonIpaddress PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 120)
# The loader's retries: the host's map_open is wrapped so that a case can make
# its reads fail.
target_link_options(accesslist_rewrite_test PRIVATE -Wl,--wrap=map_open)
varnmap_unit_test(accesslist_trace_test accesslist_trace_test.cpp)

# A real IPv6 address list: one country's IPv6 ranges from the same database
# as CIDR items in mixed spellings, asked 10,000 times in canonical and
# non-canonical spellings, each answer checked against Python's ipaddress.
add_test(NAME AccesslistGeoip6.CountryListAnswersAsPythonIpaddress
  COMMAND sh -c "command -v python3 >/dev/null || exit 77; exec python3 \"$0\" --varnmap \"$1\""
    ${PROJECT_SOURCE_DIR}/scripts/geoip6-check $<TARGET_FILE:varnmap>)
set_tests_properties(AccesslistGeoip6.CountryListAnswersAsPythonIpaddress PROPERTIES
  SKIP_RETURN_CODE 77 TIMEOUT 120)
