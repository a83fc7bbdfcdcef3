# Guest programs: C and assembly built for the console's CPU (ARMv6K with
# VFP) as flat images that run at guest address 0x00100000.
#
#   qm_add_guest_program(<name> SOURCES <file>... [THUMB])
#
# Compiles and links the sources with arm-none-eabi-gcc -march=armv6k
# -mfpu=vfp, in ARM state with the hard-float ABI, or with THUMB in Thumb
# state (-mthumb; GCC has no hard-float ABI for 16-bit Thumb, so those
# programs use the soft-float calling convention and reach floating point
# through libgcc). The start code of cmake/guest/start.S comes first: it
# takes an argument in r0, a stack in sp and the return address in lr, clears
# .bss, calls `guest_main(r0)` and returns. libgcc is linked; there is no C
# library (start.S supplies memcpy and memset). Sources see QM_GUEST=1.
#
# Outputs, in ${CMAKE_BINARY_DIR}/guest/:
#   <name>.elf  the linked program (symbols for debugging)
#   <name>.bin  the flat image, its first byte at 0x00100000
# and a custom target <name> that builds both, with the properties
# QM_GUEST_ELF and QM_GUEST_BIN holding their paths.
include_guard(GLOBAL)

find_program(QM_ARM_GCC arm-none-eabi-gcc REQUIRED)
find_program(QM_ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)
set(QM_GUEST_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/guest CACHE INTERNAL "")

function(qm_add_guest_program name)
  cmake_parse_arguments(G "THUMB" "" "SOURCES" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/guest)
  file(MAKE_DIRECTORY ${out_dir})
  set(elf ${out_dir}/${name}.elf)
  set(bin ${out_dir}/${name}.bin)
  set(arch -march=armv6k -mfpu=vfp)
  if(G_THUMB)
    set(abi -mfloat-abi=softfp)
    set(state -mthumb)
  else()
    set(abi -mfloat-abi=hard)
    set(state -marm)
  endif()
  # The ARMv5TE multilib of libgcc runs on this core and interworks with Thumb.
  execute_process(COMMAND ${QM_ARM_GCC} ${arch} ${abi} -marm -print-libgcc-file-name
                  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(sources)
  # The one compile-and-link command has no dependency scan of its own: files
  # beside each source (headers, included .c and .inc) count as its inputs.
  set(neighbours)
  foreach(s ${G_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND sources ${abs})
    get_filename_component(dir ${abs} DIRECTORY)
    string(FIND "${dir}/" "${CMAKE_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      continue()  # generated files have their own rules
    endif()
    file(GLOB_RECURSE near CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.inc ${dir}/*.c ${dir}/*.S)
    list(APPEND neighbours ${near})
  endforeach()
  list(REMOVE_DUPLICATES neighbours)
  set(start ${QM_GUEST_SUPPORT_DIR}/start.S)
  set(script ${QM_GUEST_SUPPORT_DIR}/guest.ld)
  add_custom_command(
    OUTPUT ${elf} ${bin}
    COMMAND ${QM_ARM_GCC} ${arch} ${abi} ${state} -O2 -Wall -DQM_GUEST=1
            -ffreestanding -fno-exceptions -fno-unwind-tables -fno-asynchronous-unwind-tables
            -ffp-contract=off -fno-math-errno -nostdlib -nostartfiles -Wl,--no-warn-rwx-segments
            -T ${script} ${start} ${sources} ${libgcc} -o ${elf}
    COMMAND ${QM_ARM_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${sources} ${neighbours} ${start} ${script}
    COMMENT "Guest program ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} DEPENDS ${bin})
  set_target_properties(${name} PROPERTIES QM_GUEST_ELF ${elf} QM_GUEST_BIN ${bin})
endfunction()
