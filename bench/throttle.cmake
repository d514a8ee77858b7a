# Throttle callouts against the floor of the same work done bare.
add_executable(throttle_bench throttle_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(throttle_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(throttle_bench PRIVATE _GNU_SOURCE)
target_link_libraries(throttle_bench PRIVATE varncore_shared varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)

# Finding a table among many contexts.
add_executable(throttle_registry_bench throttle_registry_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(throttle_registry_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(throttle_registry_bench PRIVATE _GNU_SOURCE)
target_link_libraries(throttle_registry_bench PRIVATE varncore_shared varnhost
  varnmap_warnings benchmark::benchmark Threads::Threads)

# The latency the Redis table adds, against the map file in the same run,
# with a private redis-server on a unix socket.
find_program(VARNMAP_REDIS_SERVER_BIN redis-server)
if(TARGET libvarnmap_redis AND VARNMAP_REDIS_SERVER_BIN)
  add_executable(throttle_redis_bench throttle_redis_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
  target_include_directories(throttle_redis_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core
    ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(throttle_redis_bench PRIVATE _GNU_SOURCE
    VARNMAP_REDIS_SERVER="${VARNMAP_REDIS_SERVER_BIN}")
  target_link_libraries(throttle_redis_bench PRIVATE varncore_shared varnhost varnmap_warnings
    benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(throttle_redis_bench libvarnmap_redis)
endif()

# Evaluations a second of 8 threads against one Redis server and against a
# three-master Redis Cluster, in the same run.
find_program(VARNMAP_REDIS_CLI_BIN redis-cli)
if(TARGET libvarnmap_redis AND VARNMAP_REDIS_SERVER_BIN AND VARNMAP_REDIS_CLI_BIN)
  add_executable(throttle_redis_cluster_bench throttle_redis_cluster_bench.cpp
    $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
  target_include_directories(throttle_redis_cluster_bench PRIVATE
    ${PROJECT_SOURCE_DIR}/lib/varn-core ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(throttle_redis_cluster_bench PRIVATE _GNU_SOURCE
    VARNMAP_REDIS_SERVER="${VARNMAP_REDIS_SERVER_BIN}" VARNMAP_REDIS_CLI="${VARNMAP_REDIS_CLI_BIN}")
  target_link_libraries(throttle_redis_cluster_bench PRIVATE varncore_shared varnhost
    varnmap_warnings benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
  add_dependencies(throttle_redis_cluster_bench libvarnmap_redis)
endif()
# A callout on a table of VARN_THROTTLE_SLOTS=65536 against the 997-slot table.
add_executable(throttle_slots_bench throttle_slots_bench.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(throttle_slots_bench PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(throttle_slots_bench PRIVATE _GNU_SOURCE)
target_link_libraries(throttle_slots_bench PRIVATE varncore_shared varnhost varnmap_warnings
  benchmark::benchmark Threads::Threads)
