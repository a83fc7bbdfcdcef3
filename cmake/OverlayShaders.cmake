# The menu's own Vulkan programs (for dynamic rendering), embedded in qm_overlay.
set(QM_OVERLAY_SHADER_GEN_DIR ${CMAKE_BINARY_DIR}/generated/overlay)
qm_spirv_headers(${CMAKE_SOURCE_DIR}/overlay/shaders ${QM_OVERLAY_SHADER_GEN_DIR} _overlay_outputs)
target_sources(qm_overlay PRIVATE ${_overlay_outputs})
target_include_directories(qm_overlay PRIVATE ${QM_OVERLAY_SHADER_GEN_DIR})
