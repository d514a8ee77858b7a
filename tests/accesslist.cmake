# The access-list module: store, loader, callouts, relayed list and dumps.
varnmap_unit_test(accesslist_test accesslist_test.cpp)
varnmap_unit_test(accesslist_loader_test accesslist_loader_test.cpp)
varnmap_unit_test(accesslist_callout_test accesslist_callout_test.cpp)
varnmap_unit_test(accesslist_relayed_test accesslist_relayed_test.cpp)
varnmap_unit_test(accesslist_index_test accesslist_index_test.cpp)
