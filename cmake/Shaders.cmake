# The presentation programs: each stage of video/shaders compiled to SPIR-V with
# glslang at build time and embedded in qm_video beside its GLSL text.
find_program(QM_GLSLANG glslangValidator REQUIRED)
set(_shader_dir ${CMAKE_SOURCE_DIR}/video/shaders)
set(QM_SHADER_GEN_DIR ${CMAKE_BINARY_DIR}/generated/video)
file(GLOB _shader_stages CONFIGURE_DEPENDS ${_shader_dir}/*.vert ${_shader_dir}/*.frag)
set(QM_SHADER_OUTPUTS)
foreach(stage ${_shader_stages})
  get_filename_component(_file ${stage} NAME)
  string(REPLACE "." "_" _id ${_file})
  set(_out ${QM_SHADER_GEN_DIR}/${_id}_spv.h)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_SHADER_GEN_DIR}
    COMMAND ${QM_GLSLANG} -V --quiet --vn spirv_${_id} -o ${_out} ${stage}
    DEPENDS ${stage}
    COMMENT "SPIR-V of ${_file}"
    VERBATIM)
  list(APPEND QM_SHADER_OUTPUTS ${_out})
endforeach()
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
