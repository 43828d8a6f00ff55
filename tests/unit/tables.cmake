# The library's own table of TLV types (src/wire/tlv_types.h), which the
# library keeps without any generated code, against the table of TLV types
# that the rest is written from: the program does not compile while the two
# differ.
add_executable(tlv_table_test ${CMAKE_CURRENT_LIST_DIR}/tlv_table_test.cc)
target_include_directories(tlv_table_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(tlv_table_test PRIVATE bvtables GTest::gtest_main bootvar_warnings)
add_test(NAME tlv_table_test COMMAND tlv_table_test)
set_tests_properties(tlv_table_test PROPERTIES LABELS unit)
