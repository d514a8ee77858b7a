# The library's binary interface: the names it exports and the host services
# it leaves to the host, read from the built shared object; the layers of
# its objects, read from each object's symbols; and a host written in C that
# links against it.
find_program(VARNMAP_NM NAMES ${CMAKE_NM} nm REQUIRED)
add_test(NAME abi_symbols
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/abi_symbols.sh ${VARNMAP_NM} $<TARGET_FILE:libvarnmap>)
add_test(NAME library_layers
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/throttle_layers.sh ${VARNMAP_NM}
    $<TARGET_OBJECTS:varncore>
  COMMAND_EXPAND_LISTS)

add_executable(abi_c_host abi_c_host.c)
target_link_libraries(abi_c_host PRIVATE libvarnmap varnmap_warnings)
# The host services are defined here and resolved by libvarnmap.so at load.
set_target_properties(abi_c_host PROPERTIES ENABLE_EXPORTS ON)
add_test(NAME abi_c_host COMMAND abi_c_host)
set_tests_properties(abi_symbols library_layers abi_c_host PROPERTIES TIMEOUT 60)
