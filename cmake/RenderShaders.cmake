# The PICA shaders: each stage of render/shaders compiled with glslang at
# build time twice, SPIR-V 1.6 for Vulkan 1.3 and SPIR-V 1.3 for the Vulkan
# 1.1 mode (glslang defines VULKAN), and embedded in qm_render with their
# texts for the OpenGL renderer.
set(_render_shader_dir ${CMAKE_SOURCE_DIR}/render/shaders)
set(QM_RENDER_SHADER_GEN_DIR ${CMAKE_BINARY_DIR}/generated/render)
file(GLOB _render_stages CONFIGURE_DEPENDS ${_render_shader_dir}/*.vert ${_render_shader_dir}/*.frag
  ${_render_shader_dir}/*.comp)
set(_render_outputs)
foreach(stage ${_render_stages})
  get_filename_component(_file ${stage} NAME)
  string(REPLACE "." "_" _id ${_file})
  foreach(_env vulkan1.3 vulkan1.1)
    # Compute stages only as SPIR-V 1.3: 1.6 names the work group's size by
    # ids, which wants maintenance4.
    if(_file MATCHES "\\.comp$" AND _env STREQUAL "vulkan1.3")
      continue()
    endif()
    string(REPLACE "vulkan1." "vk1" _tag ${_env})
    set(_out ${QM_RENDER_SHADER_GEN_DIR}/${_id}_${_tag}_spv.h)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_RENDER_SHADER_GEN_DIR}
      COMMAND ${QM_GLSLANG} -V --quiet --target-env ${_env} --vn spirv_${_id}_${_tag} -o ${_out} ${stage}
      DEPENDS ${stage}
      COMMENT "SPIR-V of ${_file} for ${_env}"
      VERBATIM)
    list(APPEND _render_outputs ${_out})
  endforeach()
endforeach()
# The fragment shader again without its depth output (depth tested before it
# runs).
foreach(_env vulkan1.3 vulkan1.1)
  string(REPLACE "vulkan1." "vk1" _tag ${_env})
  set(_out ${QM_RENDER_SHADER_GEN_DIR}/pica_frag_nodepth_${_tag}_spv.h)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_RENDER_SHADER_GEN_DIR}
    COMMAND ${QM_GLSLANG} -V --quiet --target-env ${_env} -DNO_FRAG_DEPTH
      --vn spirv_pica_frag_nodepth_${_tag} -o ${_out} ${_render_shader_dir}/pica.frag
    DEPENDS ${_render_shader_dir}/pica.frag
    COMMENT "SPIR-V of pica.frag without depth for ${_env}"
    VERBATIM)
  list(APPEND _render_outputs ${_out})
endforeach()
# The same texts for the OpenGL renderer.
set(_render_texts ${QM_RENDER_SHADER_GEN_DIR}/render_shader_texts.h)
add_custom_command(OUTPUT ${_render_texts}
  COMMAND ${CMAKE_COMMAND} -DSHADER_DIR=${_render_shader_dir} -DOUT=${_render_texts}
    -P ${CMAKE_SOURCE_DIR}/cmake/EmbedShaderTexts.cmake
  DEPENDS ${_render_stages} ${CMAKE_SOURCE_DIR}/cmake/EmbedShaderTexts.cmake
  COMMENT "GLSL texts of the PICA shaders"
  VERBATIM)
list(APPEND _render_outputs ${_render_texts})
target_sources(qm_render PRIVATE ${_render_outputs})
target_include_directories(qm_render PRIVATE ${QM_RENDER_SHADER_GEN_DIR})
target_link_libraries(qm_render PUBLIC Vulkan::Vulkan)

# The translator's version string (its identity in the shader caches).
set(_vsgen_sources ${CMAKE_SOURCE_DIR}/render/vsgen_flow.cpp ${CMAKE_SOURCE_DIR}/render/vsgen_text.cpp
  ${CMAKE_SOURCE_DIR}/render/vsgen_internal.h)
set(_vsgen_version ${QM_RENDER_SHADER_GEN_DIR}/vsgen_version.h)
add_custom_command(OUTPUT ${_vsgen_version}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_RENDER_SHADER_GEN_DIR}
  COMMAND ${CMAKE_COMMAND} "-DSOURCES=${_vsgen_sources}" -DOUT=${_vsgen_version}
    -P ${CMAKE_SOURCE_DIR}/cmake/VsgenVersion.cmake
  DEPENDS ${_vsgen_sources} ${CMAKE_SOURCE_DIR}/cmake/VsgenVersion.cmake
  COMMENT "Version of the vertex-shader translator"
  VERBATIM)
target_sources(qm_render PRIVATE ${_vsgen_version})
