# Reads and frees meeting the GX thread through the game's queue, on each
# renderer in a child: the OpenGL test contexts and the shader compiler's
# library for Vulkan; run again under ThreadSanitizer, which watches the test
# thread, the GX thread and the renderers' threads together.
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
target_sources(render_gx_queue_steps_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gl_renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gl_contexts.cpp)
target_link_libraries(render_gx_queue_steps_test PRIVATE OpenGL::EGL)
set_target_properties(render_gx_queue_steps_test PROPERTIES BUILD_RPATH "${QM_RUN_PATH}")
add_dependencies(render_gx_queue_steps_test qm_shaderc_shared)
qm_test_labels(render_gx_queue_steps_test tsan)
