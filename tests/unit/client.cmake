# The request client: the exchange and the six TLV operations, over the fake
# transport, the recording sink, the allocation hooks and a scripted info
# library defined by the test program itself (client_fixture.cc).
file(GLOB BOOTVAR_CLIENT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/client_*.cc)
bootvar_unit_test(client_test ${BOOTVAR_CLIENT_TESTS})
