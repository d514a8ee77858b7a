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

add_test(NAME private_header_reaches_command
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/include_probe.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
    ${VARNMAP_PROBES})
set_tests_properties(private_header_reaches_command PROPERTIES TIMEOUT 300)
