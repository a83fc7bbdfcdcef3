# The menu's own Vulkan programs (for dynamic rendering), compiled to SPIR-V
# with glslang at build time and embedded in qm_overlay.
set(_overlay_shader_dir ${CMAKE_SOURCE_DIR}/overlay/shaders)
set(QM_OVERLAY_SHADER_GEN_DIR ${CMAKE_BINARY_DIR}/generated/overlay)
file(GLOB _overlay_stages CONFIGURE_DEPENDS ${_overlay_shader_dir}/*.vert ${_overlay_shader_dir}/*.frag)
set(_overlay_outputs)
foreach(stage ${_overlay_stages})
  get_filename_component(_file ${stage} NAME)
  string(REPLACE "." "_" _id ${_file})
  set(_out ${QM_OVERLAY_SHADER_GEN_DIR}/${_id}_spv.h)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_OVERLAY_SHADER_GEN_DIR}
    COMMAND ${QM_GLSLANG} -V --quiet --vn spirv_${_id} -o ${_out} ${stage}
    DEPENDS ${stage}
    COMMENT "SPIR-V of ${_file}"
    VERBATIM)
  list(APPEND _overlay_outputs ${_out})
endforeach()
target_sources(qm_overlay PRIVATE ${_overlay_outputs})
target_include_directories(qm_overlay PRIVATE ${QM_OVERLAY_SHADER_GEN_DIR})
