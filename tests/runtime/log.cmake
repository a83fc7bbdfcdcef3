# A stand-in game process for the session log, crash handler and watchdog
# tests; exported symbols let its backtraces name functions.
add_executable(runtime_log_child ${CMAKE_CURRENT_LIST_DIR}/log_child.cpp)
target_link_libraries(runtime_log_child PRIVATE quillmere_core)
target_link_options(runtime_log_child PRIVATE -rdynamic)
target_compile_options(runtime_log_child PRIVATE -O1 -fno-omit-frame-pointer)
foreach(t runtime_log_session_test runtime_crash_report_test runtime_watchdog_hang_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE QM_LOG_CHILD="$<TARGET_FILE:runtime_log_child>")
    add_dependencies(${t} runtime_log_child)
  endif()
endforeach()
