# Makes a test title's dump with a console game's layout: its text segment
# holds the code and read-only data, its data segment the writable data and
# .bss, which guest.ld starts on a page of their own after them.
#   cmake -DNM=<nm> -DELF=<elf> -DMKDUMP=<mkdump> -DARGS=<mkdump's other
#         arguments, separated by |> -P title_dump.cmake
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${ELF}")
endif()
foreach(name __data_start __data_end __bss_end)
  if(NOT symbols MATCHES "([0-9a-f]+) [A-Za-z] ${name}\n")
    message(FATAL_ERROR "${ELF} has no symbol ${name}")
  endif()
  math(EXPR ${name} "0x${CMAKE_MATCH_1}")
endforeach()
math(EXPR text_pages "(${__data_start} - 0x00100000) / 4096")
math(EXPR data_pages "(${__data_end} - ${__data_start} + 4095) / 4096")
# The boot maps the .bss after the data pages.
math(EXPR bss "${__bss_end} - ${__data_start} - ${data_pages} * 4096")
if(bss LESS 0)
  set(bss 0)
endif()
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND ${MKDUMP} ${args} --text-pages ${text_pages} --rodata-pages 0 --data-pages ${data_pages}
                        --bss-size ${bss}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mkdump could not make the dump of ${ELF}")
endif()
