# Fault injection: every transport call, the allocation and the info
# library failed in turn on every path of every operation, generated from a
# table of operations and fault points.
bootvar_unit_test(fault_test ${CMAKE_CURRENT_LIST_DIR}/fault_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/client_fixture.cc)
