# The varnmap command's call and batch verbs: the built command run as a child
# process, and the verbs' parts linked in for the in-process cases.
find_package(CLI11 REQUIRED)
varnmap_unit_test(cli_test cli_test.cpp
  ${PROJECT_SOURCE_DIR}/cmd/varnmap/verb_call.cpp ${PROJECT_SOURCE_DIR}/cmd/varnmap/session.cpp)
target_include_directories(cli_test PRIVATE ${PROJECT_SOURCE_DIR}/cmd/varnmap)
target_link_libraries(cli_test PRIVATE CLI11::CLI11 ${CMAKE_DL_LIBS})
# The command and the library it loads must be built before the test runs.
add_dependencies(cli_test varnmap libvarnmap)
