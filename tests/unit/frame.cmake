# Library frame: initialisation, callback registry, log catalogue.
# The program defines bootvarcb_is_set only; cb_module defines all four
# callbacks and is loaded at run time to show re-initialisation.
add_library(bvtest_cb_module MODULE ${CMAKE_CURRENT_LIST_DIR}/cb_module.c)
target_include_directories(bvtest_cb_module PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(bvtest_cb_module PRIVATE bootvar_warnings)
bootvar_unit_test(frame_test
  ${CMAKE_CURRENT_LIST_DIR}/init_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/log_test.cc)
target_compile_definitions(frame_test_objects PRIVATE
  BVTEST_CB_MODULE="$<TARGET_FILE:bvtest_cb_module>")
add_dependencies(frame_test_objects bvtest_cb_module)

# Wire format: message helpers, converters and payload layouts. The codec
# is compiled into the program, so that its internal converters and the
# arrival check can be tested along with the exported helpers.
add_executable(wire_test
  ${CMAKE_CURRENT_LIST_DIR}/message_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/payload_test.cc
  ${PROJECT_SOURCE_DIR}/src/wire/message.cc)
target_link_libraries(wire_test PRIVATE bvtest_size_call bvtest_support GTest::gtest_main)
# The arrival check as the library built for the stand-ins asks it: with
# the received size, which the program's fake transport tells.
target_compile_definitions(wire_test PRIVATE BOOTVAR_RECEIVED_SIZE_CALL=1)
add_test(NAME wire_test COMMAND wire_test)
set_tests_properties(wire_test PROPERTIES LABELS unit)

# The public header as a C99 and as a C++ program see it, with warnings as
# errors (-Wall -Wextra -Werror and more, from bootvar_warnings): each
# compiles a caller of the interface and runs it.
add_executable(header_c99 ${CMAKE_CURRENT_LIST_DIR}/header_c99.c)
target_link_libraries(header_c99 PRIVATE bootvar bootvar_warnings)
set_target_properties(header_c99 PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_options(header_c99 PRIVATE -pedantic-errors)
add_test(NAME header_c99 COMMAND header_c99)
set_tests_properties(header_c99 PROPERTIES LABELS unit)
add_executable(header_cxx ${CMAKE_CURRENT_LIST_DIR}/header_cxx.cc)
target_link_libraries(header_cxx PRIVATE bootvar bootvar_warnings)
target_compile_options(header_cxx PRIVATE -pedantic-errors)
add_test(NAME header_cxx COMMAND header_cxx)
set_tests_properties(header_cxx PROPERTIES LABELS unit)
add_dependencies(bootvar_unit_suites wire_test header_c99 header_cxx)
