# The scripts CI and the build run, on small trees of their own (each needs what its script
# needs: python3, and for clang's parse clang and ninja, or it skips).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME scripts_clang_syntax
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/clang_syntax_test.py)
  set_tests_properties(scripts_clang_syntax PROPERTIES LABELS scripts TIMEOUT 300)
  add_test(NAME scripts_test_together
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_together_test.py)
  set_tests_properties(scripts_test_together PROPERTIES LABELS scripts TIMEOUT 300)
endif()
