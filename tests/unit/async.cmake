# Reply dispatch: one program that defines all four callbacks, one that
# defines only bootvarcb_check_var. The auxiliary requests: clear-all over
# the fake transport, the autocopy probe over a request/response call that
# the test program defines.
bootvar_unit_test(dispatch_test dispatch_test.cc)
bootvar_unit_test(dispatch_partial_test dispatch_partial_test.cc)
bootvar_unit_test(aux_test clear_all_test.cc autocopy_test.cc)
