# The launcher process whole under Xvfb: window loop, game child and shutdown.
qm_add_test(launcher_main_loop XVFB SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_loop.cpp LIBS qm_mkdump)
