# Prints how much of its one 64 KB segment a .COM program uses.
file(SIZE ${COM} on_disk)
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols)
string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z] __bss_end" found "${symbols}")
math(EXPR top "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
math(EXPR stack "65536 - ${top}")
get_filename_component(name ${COM} NAME)
message(STATUS "${name}: ${on_disk} bytes on disk; code, data and bss end at ${top}; ${stack} bytes left for the stack")
