find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
# A test program on llvmpipe, built with the OpenGL test context; VULKAN also
# gives it the shader compiler's shared library for the renderer on lavapipe.
function(qm_gl_test name source)
  cmake_parse_arguments(G "VULKAN" "" "" ${ARGN})
  qm_add_test(${name}
    SOURCES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gl_renderer.cpp
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gl_contexts.cpp
    LIBS OpenGL::EGL)
  if(G_VULKAN)
    set_target_properties(${name} PROPERTIES BUILD_RPATH "${QM_RUN_PATH}")
    add_dependencies(${name} qm_shaderc_shared)
  endif()
endfunction()
# The OpenGL draw's data in the draw-data buffer on llvmpipe, both buffer modes.
qm_gl_test(render_gl_draw_data gl_draw_data.cpp)
# The scene corpus through the front end with the OpenGL renderer on llvmpipe.
qm_gl_test(render_gl_golden gl_golden.cpp)
# The draw's road with its GL calls counted, on llvmpipe.
qm_gl_test(render_gl_draw gl_draw.cpp)
# The corpus drawn by the OpenGL renderer on llvmpipe (in a child) and by the
# Vulkan renderer on lavapipe, the two pictures compared.
qm_gl_test(render_gl_vk_golden gl_vk_golden.cpp VULKAN)
# Its child's bounds are set for ThreadSanitizer's pace: CI's stage runs it.
qm_test_labels(render_gl_vk_golden tsan)
# What the GPU draws reaches guest memory as the software renderer leaves it:
# sequences of GX commands, CPU writes, frees and resolution changes on each
# renderer (each in a child), the guest bytes compared.
qm_gl_test(render_screen_pictures screen_pictures.cpp VULKAN)
# Sequences made from seeds on the software renderer and on Vulkan or
# OpenGL (each in a child), every read judged against the software
# renderer's bytes within the limits the README states.
qm_gl_test(render_screen_sequences screen_sequences.cpp VULKAN)
set(_sequences ${CMAKE_CURRENT_LIST_DIR}/sequences/sequence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequences/steps.cpp ${CMAKE_CURRENT_LIST_DIR}/sequences/judge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequences/worlds.cpp)
# The generator, one file to a kind of run beside its helpers.
foreach(_part generator road_steps road_late road_copies road_copies_over road_copy_writes
    road_transfers road_depth road_region road_held)
  list(APPEND _sequences ${CMAKE_CURRENT_LIST_DIR}/sequences/${_part}.cpp)
endforeach()
target_sources(render_screen_sequences PRIVATE ${_sequences})
# The software run of each GX command is held to the plain model of them.
target_link_libraries(render_screen_sequences PRIVATE qm_gx_model)
# The judge of those sequences on its own, on the software renderer: what it
# allows each byte, and a verdict for every read with one byte outside that.
qm_gl_test(render_sequence_judge sequence_judge.cpp)
target_sources(render_sequence_judge PRIVATE ${_sequences})
target_link_libraries(render_sequence_judge PRIVATE qm_gx_model)
# A failing run shrinks its first failures, a few minutes more. Its software
# part runs beside its hardware children, two cores' work: CI's first stage
# runs three cases on two cores, and beside two others it took four times as
# long as alone. It takes three slots, so there it runs by itself.
set_target_properties(render_screen_sequences PROPERTIES QM_TEST_TIMEOUT 900 QM_TEST_PROCESSORS 3)
# Its seeds run in parts side by side; the case over the parts together reads
# what each left, so ctest runs the parts first (also when only it is asked
# for). The file is read after the program's cases are listed.
set(_parts_file ${CMAKE_CURRENT_BINARY_DIR}/render_screen_sequences_parts.cmake)
file(WRITE ${_parts_file} [=[
foreach(_t IN LISTS render_screen_sequences_TESTS)
  if(_t MATCHES "/ScreenSequenceParts\\.")
    set_tests_properties("${_t}" PROPERTIES FIXTURES_SETUP screen_sequence_parts)
  elseif(_t MATCHES "/ScreenSequenceTotals\\.")
    set_tests_properties("${_t}" PROPERTIES FIXTURES_REQUIRED screen_sequence_parts)
  endif()
endforeach()
]=])
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}/tests CALL set_property DIRECTORY
  ${CMAKE_SOURCE_DIR}/tests APPEND PROPERTY TEST_INCLUDE_FILES ${_parts_file})
# The GPU's TextureCopy and 2x2 down-scale of each renderer (each in a
# child) against the plain model of the GX commands, on random shapes.
qm_gl_test(render_gpu_routes_model gpu_routes_model.cpp VULKAN)
target_link_libraries(render_gpu_routes_model PRIVATE qm_gx_model)
target_sources(render_gpu_routes_model PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sequence_routes.cpp ${_sequences})
