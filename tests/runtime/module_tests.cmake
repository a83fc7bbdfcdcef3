# The module and run-loop tests load the test modules of tests/modules.
include(${CMAKE_SOURCE_DIR}/cmake/TestModules.cmake)

foreach(t runtime_module_load_test runtime_module_codemods_test runtime_run_loop_dispatch_test
          runtime_run_loop_funccount_test)
  if(TARGET ${t})
    add_dependencies(${t} qmmod_empty qmmod_chain qmmod_scenes qmmod_ok qmmod_bad_version
                     qmmod_bad_size qmmod_other_identity qmmod_null_descriptor qmmod_no_symbol
                     qmmod_digest qmmod_big_region qmmod_wrapping_region)
  endif()
endforeach()
