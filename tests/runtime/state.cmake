# The state tests run scripted guest threads.
if(TARGET runtime_state_file_test)
  add_dependencies(runtime_state_file_test qmmod_kscript)
endif()
