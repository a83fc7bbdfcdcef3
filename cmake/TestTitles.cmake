# The test titles: small guest programs (tests/guest/titles) packed into
# game dumps of every kind the reader takes, in ${CMAKE_BINARY_DIR}/e2e
# (target e2e_dumps). The end-to-end tests run them; the fuzz build records
# their svcs and requests as seeds.
include_guard(GLOBAL)
include(${CMAKE_SOURCE_DIR}/cmake/GuestPrograms.cmake)

set(_e2e_src ${CMAKE_SOURCE_DIR}/tests/guest/titles)
set(_e2e_dir ${CMAKE_SOURCE_DIR}/tests/e2e)
set(_e2e_out ${CMAKE_BINARY_DIR}/e2e)
file(MAKE_DIRECTORY ${_e2e_out})
find_program(QM_ARM_GCC arm-none-eabi-gcc REQUIRED)
find_program(QM_ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(QM_ARM_NM arm-none-eabi-nm REQUIRED)

# Host tools: the RomFS packer and the guest symbol reader.
add_executable(qm_e2e_mkromfs ${_e2e_dir}/mkromfs.cpp)
target_link_libraries(qm_e2e_mkromfs PRIVATE qm_mkdump)
add_executable(qm_e2e_symbols ${_e2e_dir}/symbols.cpp)
target_include_directories(qm_e2e_symbols PRIVATE ${CMAKE_SOURCE_DIR})

file(GLOB_RECURSE _e2e_romfs_files CONFIGURE_DEPENDS ${_e2e_src}/romfs/*)
set(_e2e_romfs ${_e2e_out}/titles.romfs)
add_custom_command(
  OUTPUT ${_e2e_romfs}
  COMMAND qm_e2e_mkromfs ${_e2e_src}/romfs ${_e2e_romfs}
  DEPENDS qm_e2e_mkromfs ${_e2e_romfs_files}
  COMMENT "RomFS of the test titles"
  VERBATIM)

file(GLOB_RECURSE _e2e_title_files CONFIGURE_DEPENDS ${_e2e_src}/*.c ${_e2e_src}/*.h ${_e2e_src}/*.inc
     ${_e2e_src}/*.S)

# A guest program is rebuilt when its listed sources change, not the files
# they include. Each C source is therefore compiled through a unit of its own
# in the build folder that includes it, and that unit is remade whenever any
# file of the titles changes.
function(_qm_e2e_unit out_var title source)
  get_filename_component(base ${source} NAME_WE)
  set(unit ${_e2e_out}/units/${title}_${base}.c)
  file(CONFIGURE OUTPUT ${unit}.in CONTENT "#include \"${source}\"\n")
  add_custom_command(
    OUTPUT ${unit}
    COMMAND ${CMAKE_COMMAND} -E copy ${unit}.in ${unit}
    DEPENDS ${unit}.in ${_e2e_title_files}
    VERBATIM)
  set(${out_var} ${unit} PARENT_SCOPE)
endfunction()

# The compute title's Thumb half. A guest program is built in one state; this
# object is compiled for Thumb on its own and linked into the ARM program.
# It uses the soft-float convention (16-bit Thumb has no other) but passes
# only integers, so its ABI attributes are dropped to let the linker take it.
set(_e2e_thumb ${_e2e_out}/compute_thumb.o)
add_custom_command(
  OUTPUT ${_e2e_thumb}
  COMMAND ${QM_ARM_GCC} -march=armv6k -mfpu=vfp -mfloat-abi=softfp -mthumb -O2 -Wall -DQM_GUEST=1
          -ffreestanding -fno-exceptions -fno-unwind-tables -fno-asynchronous-unwind-tables
          -ffp-contract=off -fno-math-errno -c ${_e2e_src}/compute_thumb.c -o ${_e2e_out}/compute_thumb_eabi.o
  COMMAND ${QM_ARM_OBJCOPY} --remove-section .ARM.attributes ${_e2e_out}/compute_thumb_eabi.o ${_e2e_thumb}
  DEPENDS ${_e2e_title_files}
  COMMENT "Thumb half of the compute title"
  VERBATIM)

# qm_e2e_title(<name> DUMP <file name> SOURCES ... [MKDUMP <mkdump options>...])
set(_e2e_dumps)
function(qm_e2e_title name)
  cmake_parse_arguments(T "" "DUMP" "SOURCES;MKDUMP" ${ARGN})
  set(sources)
  foreach(src ${T_SOURCES} ${_e2e_src}/common/lib.c)
    if(src MATCHES "\\.c$")
      _qm_e2e_unit(unit ${name} ${src})
      list(APPEND sources ${unit})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  qm_add_guest_program(e2e_${name} SOURCES ${sources} ${_e2e_src}/common/svc.S)
  get_target_property(bin e2e_${name} QM_GUEST_BIN)
  get_target_property(elf e2e_${name} QM_GUEST_ELF)
  set(dump ${_e2e_out}/${T_DUMP})
  set(args --out ${dump} --code ${bin} --romfs ${_e2e_romfs} --priority 0x30 --stack-size 0x10000 ${T_MKDUMP})
  string(REPLACE ";" "|" args "${args}")
  add_custom_command(
    OUTPUT ${dump}
    COMMAND ${CMAKE_COMMAND} -DNM=${QM_ARM_NM} -DELF=${elf} -DMKDUMP=$<TARGET_FILE:mkdump> -DARGS=${args}
            -P ${QM_GUEST_SUPPORT_DIR}/title_dump.cmake
    DEPENDS mkdump e2e_${name} ${bin} ${elf} ${_e2e_romfs} ${QM_GUEST_SUPPORT_DIR}/title_dump.cmake
    COMMENT "Test title ${name} as ${T_DUMP}"
    VERBATIM)
  set(_e2e_dumps ${_e2e_dumps} ${dump} PARENT_SCOPE)
endfunction()

# Each kind of dump at least once: NCSD and bare NCCH, plain and Z3DS, with
# plain and compressed code.
qm_e2e_title(basic DUMP basic.3ds SOURCES ${_e2e_src}/basic.c)
qm_e2e_title(threads DUMP threads.zcci SOURCES ${_e2e_src}/threads.c
             MKDUMP --compress-code --z3ds 0x8000)
qm_e2e_title(services DUMP services.cxi SOURCES ${_e2e_src}/services.c MKDUMP --ncch)
qm_e2e_title(files DUMP files.zcci SOURCES ${_e2e_src}/files.c MKDUMP --z3ds 4096 --checksums)
qm_e2e_title(compute DUMP compute.zcxi SOURCES ${_e2e_src}/compute.c ${_e2e_thumb}
             MKDUMP --ncch --compress-code --z3ds 0x4000)
qm_e2e_title(hostile DUMP hostile.3ds SOURCES ${_e2e_src}/hostile.c MKDUMP --compress-code)
foreach(_end threads svc)
  qm_e2e_title(hostile_${_end} DUMP hostile_${_end}.3ds SOURCES ${_e2e_src}/hostile_${_end}.c)
endforeach()
# One hostile title compressed: its RomFS reads into wild memory then go
# through the decompressor and the frame cache rather than a file read.
qm_e2e_title(hostile_handles DUMP hostile_handles.zcci SOURCES ${_e2e_src}/hostile_handles.c
             MKDUMP --z3ds 0x1000)
# The GPU service: VBlanks counted, GX commands answered; a game slower than
# the display for the frame loop's 2 s checks.
qm_e2e_title(gsp DUMP gsp.3ds SOURCES ${_e2e_src}/gsp.c)
qm_e2e_title(gsp_frames DUMP gsp_frames.3ds SOURCES ${_e2e_src}/gsp_frames.c)
# Threads in every kind of wait, for the quick save round trip.
qm_e2e_title(states DUMP states.3ds SOURCES ${_e2e_src}/states.c)
# Frames drawn through command lists, the same frames around a quick save and
# load, held on screen or read back with the CPU, and sound through the DSP.
qm_e2e_title(draw DUMP draw.3ds SOURCES ${_e2e_src}/draw.c)
qm_e2e_title(draw_states DUMP draw_states.3ds SOURCES ${_e2e_src}/draw_states.c)
qm_e2e_title(draw_hold DUMP draw_hold.3ds SOURCES ${_e2e_src}/draw_hold.c)
qm_e2e_title(draw_quit DUMP draw_quit.3ds SOURCES ${_e2e_src}/draw_quit.c)
qm_e2e_title(draw_cpu_read DUMP draw_cpu_read.3ds SOURCES ${_e2e_src}/draw_cpu_read.c)
# A render target the game writes with its CPU after the GPU drew it, then
# transferred and copied.
qm_e2e_title(draw_cpu_write DUMP draw_cpu_write.3ds SOURCES ${_e2e_src}/draw_cpu_write.c)
# The same with a system service writing part of the target.
qm_e2e_title(draw_service_write DUMP draw_service_write.3ds SOURCES ${_e2e_src}/draw_service_write.c)
qm_e2e_title(sound DUMP sound.3ds SOURCES ${_e2e_src}/sound.c)
# Buttons read from the shared memory, for the press-to-game latency.
qm_e2e_title(input DUMP input.3ds SOURCES ${_e2e_src}/input.c)
add_custom_target(e2e_dumps DEPENDS ${_e2e_dumps})
