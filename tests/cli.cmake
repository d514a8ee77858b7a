# The varnmap command's call and batch verbs: the built command run as a child
# process, and the verbs' parts linked in for the in-process cases.
varnmap_command_test(cli_test cli_test.cpp)

# varnmap as a Unix tool: errors, statuses, help, failed output.
varnmap_command_test(cli_tool_test cli_tool_test.cpp)

# The guides' checked examples, run as written with the built command.
varnmap_command_test(doc_examples_test doc_examples_test.cpp)

# varnmap query and config.
varnmap_command_test(cli_lists_test cli_lists_test.cpp)

# The one owner of the shared state: the command run as root beside state
# that belongs to nobody (skipped unless run as root).
varnmap_command_test(owner_test owner_test.cpp)
