# cmake -DOUT=<header> -DSOURCES=<a;b;...> -P VsgenVersion.cmake
# The translator's version: SHA-256 of its sources, so a changed translator
# never takes shaders cached by another. The header is rewritten only when the
# version changes.
set(_all "")
foreach(f ${SOURCES})
  file(READ ${f} _text)
  string(APPEND _all "${_text}")
endforeach()
string(SHA256 _version "${_all}")
set(_body "// Made at build time from the translator's sources: do not edit.\n#pragma once\n#define VSGEN_VERSION \"${_version}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
  if(_old STREQUAL _body)
    return()
  endif()
endif()
file(WRITE ${OUT}.tmp "${_body}")
file(RENAME ${OUT}.tmp ${OUT})
