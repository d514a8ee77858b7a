# Headers by audience, held by the compiler: each probe is a file of one
# #include, compiled with the usage requirements of a consumer and kept out
# of `all`; the test builds them one by one.  A module-private header (every
# header beside the library's sources) must be "not found" from the command
# and from the stand-in host; every shared header must compile alone from
# the command, so that a broken probe cannot pass for a refusal.
file(GLOB VARNMAP_PRIVATE_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/varn-core/*.h)
file(GLOB VARNMAP_SHARED_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lib/varn-core/shared/*.h)

set(VARNMAP_PROBES)
function(varnmap_include_probe consumer header expect)
  get_filename_component(name ${header} NAME)
  string(MAKE_C_IDENTIFIER "probe_${consumer}_${name}" probe)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${probe}.cpp "#include \"${name}\"\n")
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_BINARY_DIR}/${probe}.cpp)
  target_link_libraries(${probe} PRIVATE ${consumer} varnmap_warnings)
  set(VARNMAP_PROBES ${VARNMAP_PROBES} ${expect}:${probe}:${name} PARENT_SCOPE)
endfunction()

foreach(consumer varnmap_cmd varnhost)
  foreach(header ${VARNMAP_PRIVATE_HEADERS})
    varnmap_include_probe(${consumer} ${header} refused)
  endforeach()
endforeach()
foreach(header ${VARNMAP_SHARED_HEADERS})
  varnmap_include_probe(varnmap_cmd ${header} ok)
endforeach()

# Within the library, an include that points up a layer must fail too: a
# probe compiled as a source of a lower layer includes a higher layer's
# header (and one module's base header is included from the other module).
function(varnmap_layer_probe define header)
  string(MAKE_C_IDENTIFIER "probe_${define}_${header}" probe)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${probe}.cpp "#include \"${header}\"\n")
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_BINARY_DIR}/${probe}.cpp)
  target_include_directories(${probe} PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
  target_compile_definitions(${probe} PRIVATE ${define})
  target_link_libraries(${probe} PRIVATE varncore_shared varnredis_api varnmap_warnings)
  set(VARNMAP_PROBES ${VARNMAP_PROBES} upward:${probe}:${header} PARENT_SCOPE)
endfunction()
varnmap_layer_probe(VARN_LAYER_THROTTLE=1 throttle_table.h)
varnmap_layer_probe(VARN_LAYER_THROTTLE=3 throttle_callout.h)
varnmap_layer_probe(VARN_LAYER_THROTTLE=4 throttle_private.h)
varnmap_layer_probe(VARN_LAYER_ACCESSLIST=2 accesslist_registry.h)
varnmap_layer_probe(VARN_LAYER_ACCESSLIST=5 accesslist_dump.h)
varnmap_layer_probe(VARN_LAYER_ACCESSLIST=3 throttle_record.h)
varnmap_layer_probe(VARN_LAYER_THROTTLE=5 accesslist_list.h)
# The same headers compile from their own layer, so a refusal above is the
# guard's and not a broken header.
foreach(ok "VARN_LAYER_THROTTLE=3 throttle_table.h" "VARN_LAYER_ACCESSLIST=4 accesslist_registry.h"
    "VARN_LAYER_THROTTLE=5 throttle_callout.h" "VARN_LAYER_ACCESSLIST=6 accesslist_dump.h")
  separate_arguments(ok)
  list(GET ok 0 define)
  list(GET ok 1 header)
  string(MAKE_C_IDENTIFIER "probe_own_${define}_${header}" probe)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${probe}.cpp "#include \"${header}\"\n")
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_BINARY_DIR}/${probe}.cpp)
  target_include_directories(${probe} PRIVATE ${PROJECT_SOURCE_DIR}/lib/varn-core)
  target_compile_definitions(${probe} PRIVATE ${define})
  target_link_libraries(${probe} PRIVATE varncore_shared varnredis_api varnmap_warnings)
  list(APPEND VARNMAP_PROBES ok:${probe}:${header})
endforeach()

add_test(NAME private_header_reaches_command
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/include_probe.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
    ${VARNMAP_PROBES})
set_tests_properties(private_header_reaches_command PROPERTIES TIMEOUT 300)
