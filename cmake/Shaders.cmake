# The presentation programs: each stage of video/shaders compiled to SPIR-V with
# glslang at build time and embedded in qm_video beside its GLSL text.
find_program(QM_GLSLANG glslangValidator REQUIRED)

# qm_spirv_headers(<shader dir> <generated dir> <out list>): one header per
# .vert and .frag of the folder, its SPIR-V words as spirv_<file>_<stage>.
function(qm_spirv_headers shader_dir gen_dir out_var)
  file(GLOB _stages CONFIGURE_DEPENDS ${shader_dir}/*.vert ${shader_dir}/*.frag)
  set(_outputs)
  foreach(stage ${_stages})
    get_filename_component(_file ${stage} NAME)
    string(REPLACE "." "_" _id ${_file})
    set(_out ${gen_dir}/${_id}_spv.h)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
      COMMAND ${QM_GLSLANG} -V --quiet --vn spirv_${_id} -o ${_out} ${stage}
      DEPENDS ${stage}
      COMMENT "SPIR-V of ${_file}"
      VERBATIM)
    list(APPEND _outputs ${_out})
  endforeach()
  set(${out_var} ${_outputs} PARENT_SCOPE)
endfunction()

set(_shader_dir ${CMAKE_SOURCE_DIR}/video/shaders)
set(QM_SHADER_GEN_DIR ${CMAKE_BINARY_DIR}/generated/video)
file(GLOB _shader_stages CONFIGURE_DEPENDS ${_shader_dir}/*.vert ${_shader_dir}/*.frag)
qm_spirv_headers(${_shader_dir} ${QM_SHADER_GEN_DIR} QM_SHADER_OUTPUTS)
set(_texts ${QM_SHADER_GEN_DIR}/shader_texts.h)
add_custom_command(OUTPUT ${_texts}
  COMMAND ${CMAKE_COMMAND} -DSHADER_DIR=${_shader_dir} -DOUT=${_texts}
    -P ${CMAKE_SOURCE_DIR}/cmake/EmbedShaderTexts.cmake
  DEPENDS ${_shader_stages} ${CMAKE_SOURCE_DIR}/cmake/EmbedShaderTexts.cmake
  COMMENT "GLSL texts of the presentation programs"
  VERBATIM)
list(APPEND QM_SHADER_OUTPUTS ${_texts})
target_sources(qm_video PRIVATE ${QM_SHADER_OUTPUTS})
target_include_directories(qm_video PRIVATE ${QM_SHADER_GEN_DIR})
