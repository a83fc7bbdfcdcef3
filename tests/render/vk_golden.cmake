# The corpus with GPU-shaded vertices translates their shaders with the real
# library.
set_target_properties(render_vk_golden_test PROPERTIES BUILD_RPATH "${QM_RUN_PATH}")
add_dependencies(render_vk_golden_test qm_shaderc_shared)
