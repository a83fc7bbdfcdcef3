# cmake -DLIST=<file of sources> -DOUT=<unity source> -P TestUnity.cmake
#
# Writes one translation unit that compiles several test sources: every
# header any of them includes comes first, at file scope, and each source then
# follows inside a namespace of its own, so that the helpers two tests name
# alike stay apart. The headers are parsed once for the lot, which is most of
# what a test source costs to compile. Run at build time, so that an include
# added to a test is hoisted before the test is compiled.
cmake_policy(VERSION 3.25)
file(STRINGS "${LIST}" _sources)
set(_hoisted "")
set(_seen "")
foreach(_src IN LISTS _sources)
  get_filename_component(_dir "${_src}" DIRECTORY)
  file(STRINGS "${_src}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]+[>\"]).*$" "\\1" _inc "${_line}")
    # A header beside the test is named by its whole path: the unity source
    # lives in the build folder.
    if(_inc MATCHES "^\"(.*)\"$")
      if(EXISTS "${_dir}/${CMAKE_MATCH_1}")
        set(_inc "\"${_dir}/${CMAKE_MATCH_1}\"")
      endif()
    endif()
    if(NOT _inc IN_LIST _seen)
      list(APPEND _seen "${_inc}")
      string(APPEND _hoisted "#include ${_inc}\n")
    endif()
  endforeach()
endforeach()

set(_text "// Made by cmake/TestUnity.cmake from the sources below: do not edit.\n${_hoisted}")
set(_n 0)
foreach(_src IN LISTS _sources)
  string(APPEND _text "namespace qm_unity_${_n} {\n#include \"${_src}\"\n}  // namespace qm_unity_${_n}\n")
  math(EXPR _n "${_n} + 1")
endforeach()

# Rewritten only when it changes, so that an untouched set is not compiled again.
file(WRITE "${OUT}.new" "${_text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
