# shaderc as a library the translator can open at run time. Debian's
# libshaderc.so.1 leaves the glslang and SPIRV-Tools symbols it uses
# unresolved (their libraries exist only as static archives), so it cannot be
# opened on its own. libshaderc_shared.so.1, the translator's second name,
# carries those archives and needs libshaderc.so.1: opening it resolves both.
# It lies in build/lib, found through the programs' run path.
find_library(QM_SHADERC_SO NAMES libshaderc.so.1 REQUIRED)
add_library(qm_shaderc_shared SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_link_options(qm_shaderc_shared PRIVATE -Wl,--no-undefined -Wl,--no-as-needed)
# Only Debian's archives are in it: a sanitizer build leaves it as it is (clang
# would leave its runtime unresolved in a shared library).
target_compile_options(qm_shaderc_shared PRIVATE -fno-sanitize=all)
target_link_options(qm_shaderc_shared PRIVATE -fno-sanitize=all)
target_link_libraries(qm_shaderc_shared PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,glslang,MachineIndependent,OSDependent,HLSL,OGLCompiler,GenericCodeGen,SPIRV,SPIRV-Tools-opt,SPIRV-Tools>"
  ${QM_SHADERC_SO} Threads::Threads)
set_target_properties(qm_shaderc_shared PROPERTIES OUTPUT_NAME shaderc_shared SOVERSION 1
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Programs in build/ and build/tests/ (and an installed bin/ beside lib/).
set(QM_RUN_PATH "$ORIGIN/lib;$ORIGIN/../lib")
# The translator looks there by path too, then in this folder: a copy of the
# executable outside the build still finds the wrapper.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/render/vsgen_module.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS QM_SHADERC_BUILD_LIB="${CMAKE_BINARY_DIR}/lib")
