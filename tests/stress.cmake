# The kill stress of a shared throttle context: a program of its own (its
# workers are processes it forks and kills), run by CTest in a short
# setting, once with SIGKILL and once with SIGSTOP/SIGCONT.  For a long run:
#   build/default/bin/throttle_stress --varnmap build/default/bin/varnmap \
#       --seconds 600 --bound 5
add_executable(throttle_stress throttle_stress.cpp $<TARGET_OBJECTS:varncore> $<TARGET_OBJECTS:varnmap_shell>)
target_include_directories(throttle_stress PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
target_compile_definitions(throttle_stress PRIVATE _GNU_SOURCE)
# Each call learns whether it was evaluated: the callout released a table.
target_link_options(throttle_stress PRIVATE
  -Wl,--wrap=_Z23_throttle_release_tableP16throttle_table_ti)
target_link_libraries(throttle_stress PRIVATE varncore_shared varnhost varnmap_warnings
  Threads::Threads)
add_dependencies(throttle_stress varnmap)
foreach(mode kill stop)
  add_test(NAME throttle_${mode}_stress
    COMMAND throttle_stress --varnmap $<TARGET_FILE:varnmap> --mode ${mode} --seconds 8
      --workers 4 --threads 16 --addresses 1000 --bound 1 --margin 2)
  set_tests_properties(throttle_${mode}_stress PROPERTIES TIMEOUT 120 RUN_SERIAL ON)
endforeach()
# The kill stress on a table of VARN_THROTTLE_SLOTS slots.
add_test(NAME throttle_kill_stress_slots
  COMMAND throttle_stress --varnmap $<TARGET_FILE:varnmap> --mode kill --seconds 8
    --workers 4 --threads 16 --addresses 1000 --bound 1 --margin 2 --slots 16384)
set_tests_properties(throttle_kill_stress_slots PROPERTIES TIMEOUT 120 RUN_SERIAL ON)
