# The Redis table: a private redis-server per test on a unix socket in the
# test's scratch directory.  Built when the companion is (hiredis found) and
# redis-server is installed; the test itself does not link hiredis, so it
# can see that a process without Redis configured never maps it.
find_program(VARNMAP_REDIS_SERVER_BIN redis-server)
if(TARGET libvarnmap_redis AND VARNMAP_REDIS_SERVER_BIN)
  varnmap_unit_test(throttle_redis_test throttle_redis_test.cpp)
  target_compile_definitions(throttle_redis_test PRIVATE
    VARNMAP_REDIS_SERVER="${VARNMAP_REDIS_SERVER_BIN}")
  target_include_directories(throttle_redis_test PRIVATE ${PROJECT_BINARY_DIR}/lib/varn-redis)
  target_link_libraries(throttle_redis_test PRIVATE ${CMAKE_DL_LIBS} varnredis_api)
  add_dependencies(throttle_redis_test libvarnmap_redis varnmap libvarnmap)
else()
  message(STATUS "throttle_redis_test not built: needs hiredis and redis-server")
endif()

# libvarnmap.so needs only the C and C++ runtimes (and a sanitizer's in those
# builds): the Redis client is the companion's alone.
find_program(VARNMAP_READELF NAMES readelf REQUIRED)
set(VARNMAP_RUNTIMES "libstdc\\+\\+\\.so\\..*|libm\\.so\\..*|libgcc_s\\.so\\..*|libc\\.so\\..*|libpthread\\.so\\..*|ld-linux.*|lib(a|t|ub)san\\.so\\..*")
add_test(NAME library_needs_no_redis_client
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/library_needs.sh ${VARNMAP_READELF}
    $<TARGET_FILE:libvarnmap> "${VARNMAP_RUNTIMES}")
set_tests_properties(library_needs_no_redis_client PROPERTIES TIMEOUT 60)
if(TARGET libvarnmap_redis)
  add_test(NAME redis_companion_needs_hiredis
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/library_needs.sh ${VARNMAP_READELF}
      $<TARGET_FILE:libvarnmap_redis> "${VARNMAP_RUNTIMES}|libhiredis\\.so\\..*"
      "libhiredis\\.so\\..*")
  set_tests_properties(redis_companion_needs_hiredis PROPERTIES TIMEOUT 60)
endif()

# The Redis table on several servers: a master, a replica and three
# sentinels on loopback ports; built where redis-sentinel is installed.
find_program(VARNMAP_REDIS_SENTINEL_BIN redis-sentinel)
if(TARGET libvarnmap_redis AND VARNMAP_REDIS_SERVER_BIN AND VARNMAP_REDIS_SENTINEL_BIN)
  varnmap_unit_test(throttle_redis_ha_test throttle_redis_ha_test.cpp)
  target_compile_definitions(throttle_redis_ha_test PRIVATE
    VARNMAP_REDIS_SERVER="${VARNMAP_REDIS_SERVER_BIN}"
    VARNMAP_REDIS_SENTINEL="${VARNMAP_REDIS_SENTINEL_BIN}")
  target_link_libraries(throttle_redis_ha_test PRIVATE varnredis_api)
  add_dependencies(throttle_redis_ha_test libvarnmap_redis varnmap libvarnmap)
else()
  message(STATUS "throttle_redis_ha_test not built: needs hiredis, redis-server and redis-sentinel")
endif()

# The Redis table on a three-master Redis Cluster made by redis-cli.
find_program(VARNMAP_REDIS_CLI_BIN redis-cli)
if(TARGET libvarnmap_redis AND VARNMAP_REDIS_SERVER_BIN AND VARNMAP_REDIS_CLI_BIN)
  varnmap_unit_test(throttle_redis_cluster_test throttle_redis_cluster_test.cpp)
  target_compile_definitions(throttle_redis_cluster_test PRIVATE
    VARNMAP_REDIS_SERVER="${VARNMAP_REDIS_SERVER_BIN}"
    VARNMAP_REDIS_CLI="${VARNMAP_REDIS_CLI_BIN}")
  target_link_libraries(throttle_redis_cluster_test PRIVATE varnredis_api)
  add_dependencies(throttle_redis_cluster_test libvarnmap_redis varnmap libvarnmap)
else()
  message(STATUS "throttle_redis_cluster_test not built: needs hiredis, redis-server and redis-cli")
endif()
