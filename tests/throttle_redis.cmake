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
  target_link_libraries(throttle_redis_test PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(throttle_redis_test libvarnmap_redis varnmap libvarnmap)
else()
  message(STATUS "throttle_redis_test not built: needs hiredis and redis-server")
endif()
