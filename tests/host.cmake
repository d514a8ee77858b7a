# The stand-in host's own tests: tailor options, name expansion, file copies
# and the three logs, threads and forked processes included.
varnmap_unit_test(host_test host_test.cpp)
