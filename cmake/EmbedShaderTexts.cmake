# cmake -DSHADER_DIR=<folder> -DOUT=<header> -P EmbedShaderTexts.cmake
# Writes every .vert and .frag of the folder as a C string named text_<file>.
file(GLOB _stages ${SHADER_DIR}/*.vert ${SHADER_DIR}/*.frag)
list(SORT _stages)
set(_body "// Made at build time from ${SHADER_DIR}: do not edit.\n#pragma once\n")
foreach(stage ${_stages})
  get_filename_component(_file ${stage} NAME)
  string(REPLACE "." "_" _id ${_file})
  file(READ ${stage} _text)
  string(APPEND _body "static const char text_${_id}[] = R\"glsl(${_text})glsl\";\n")
endforeach()
file(WRITE ${OUT}.tmp "${_body}")
file(RENAME ${OUT}.tmp ${OUT})
