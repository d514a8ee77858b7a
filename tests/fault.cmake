# Fault injection.  The allocator is interposed at link time: every call of
# malloc, calloc and operator new (throwing and nothrow, single and array)
# from the library's objects and the stand-in host goes through the test,
# which fails the allocation it chooses; map_open likewise.
varnmap_unit_test(fault_inject_test fault_inject_test.cpp)
target_link_options(fault_inject_test PRIVATE
  -Wl,--wrap=malloc -Wl,--wrap=calloc
  -Wl,--wrap=_ZnwmRKSt9nothrow_t -Wl,--wrap=_ZnamRKSt9nothrow_t -Wl,--wrap=_Znwm -Wl,--wrap=_Znam
  -Wl,--wrap=map_open)
