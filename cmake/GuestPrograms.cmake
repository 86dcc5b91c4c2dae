# Guest test programs: small C and assembly programs built with Debian's MIPS
# cross compiler into PSP executables, as fixtures for the runtime, the
# translator and the test game. Nothing here ships in the program.
#
# kelvra2_guest_program(<name>
#     SOURCES <file.c|file.S>...
#     [IMPORTS <declaration file>]   system functions the program imports
#     [KIND prx|exec]                default prx
#     [LINK_ADDRESS <address>]       exec only; default 0x08804000
#     [ENTRY <symbol>]               default _start
#     [MODULE_NAME <name>]           default <name>, at most 27 characters
#     [DATA_ALIGNMENT <bytes>]       where data and bss start; default 16. A
#                                    program for qemu-mipsel gives 4096 (see
#                                    cmake/guest_program.ld)
#     [COMPILE_OPTIONS <option>...]  after the fixed flags, e.g. -O2 or -I<dir>
#     [LINK_OPTIONS <option>...]
#     [PRX_OPTIONS <option>...])     prx only: for `prx-link prx`, e.g. --keep-gp-relative
#
# Every source is compiled with mipsel-linux-gnu-gcc and the fixed guest
# flags (KELVRA2_GUEST_FLAGS below; no optimisation level unless given in
# COMPILE_OPTIONS). prx-link writes an assembly source with the module
# information, the module's own export entry (module_start = ENTRY) and one
# stub per import of the declaration file (lines "<module> <NID> <symbol>",
# see tools/prx-link/import_declarations.hpp); guest code calls an import by
# its stub symbol, declared as an ordinary extern function. Everything is
# linked with cmake/guest_program.ld into one loadable segment, with the
# relocations kept (-Wl,-q).
#
#   KIND prx:  linked at 0, then turned by prx-link into a PSP relocatable
#              module (e_type 0xFFA0, PSP relocation sections), to be loaded
#              at any base (the game's is 0x08804000).
#   KIND exec: linked at LINK_ADDRESS and used as it is (e_type 2).
#
# The custom target <name> builds it. Its properties:
#   KELVRA2_GUEST_FILE   absolute path of the program (the .prx, or the .elf
#                        for exec)
#   KELVRA2_GUEST_ELF    absolute path of the linked ELF, with symbols
#   KELVRA2_GUEST_KIND   prx or exec
#
# kelvra2_use_guest_programs(<target> <guest name>...)
#   Makes <target> depend on the guest programs and gives it the compile
#   definitions KELVRA2_GUEST_<NAME>_FILE and KELVRA2_GUEST_<NAME>_ELF, string
#   literals with the paths above (<NAME>: the guest name in upper case, '-'
#   turned into '_').

set(KELVRA2_GUEST_FLAGS
  -march=mips2 -mno-check-zero-division -msingle-float -mno-abicalls -fno-pic -no-pie -G0
  -ffreestanding -nostdlib -static)
set(KELVRA2_GUEST_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/guest_program.ld)

function(kelvra2_guest_program name)
  cmake_parse_arguments(ARG "" "IMPORTS;KIND;LINK_ADDRESS;ENTRY;MODULE_NAME;DATA_ALIGNMENT"
    "SOURCES;COMPILE_OPTIONS;LINK_OPTIONS;PRX_OPTIONS" ${ARGN})
  find_program(KELVRA2_GUEST_CC mipsel-linux-gnu-gcc)
  if(NOT KELVRA2_GUEST_CC)
    message(FATAL_ERROR "Guest programs need mipsel-linux-gnu-gcc (installed by scripts/setup)")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "kelvra2_guest_program(${name}): no SOURCES")
  endif()
  if(NOT ARG_KIND)
    set(ARG_KIND prx)
  endif()
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY _start)
  endif()
  if(NOT ARG_MODULE_NAME)
    set(ARG_MODULE_NAME ${name})
  endif()
  if(NOT ARG_DATA_ALIGNMENT)
    set(ARG_DATA_ALIGNMENT 16)
  endif()
  if(ARG_KIND STREQUAL "prx")
    if(ARG_LINK_ADDRESS AND NOT ARG_LINK_ADDRESS EQUAL 0)
      message(FATAL_ERROR "kelvra2_guest_program(${name}): a prx is linked at 0; LINK_ADDRESS is for exec")
    endif()
    set(ARG_LINK_ADDRESS 0)
  elseif(ARG_KIND STREQUAL "exec")
    if(NOT ARG_LINK_ADDRESS)
      set(ARG_LINK_ADDRESS 0x08804000)
    endif()
  else()
    message(FATAL_ERROR "kelvra2_guest_program(${name}): KIND must be prx or exec")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/guest/${name})
  file(MAKE_DIRECTORY ${dir})
  set(compile ${KELVRA2_GUEST_CC} ${KELVRA2_GUEST_FLAGS} ${ARG_COMPILE_OPTIONS})

  set(module_source ${dir}/${name}_module.S)
  set(module_command $<TARGET_FILE:prx-link> module --name ${ARG_MODULE_NAME} --entry ${ARG_ENTRY})
  set(module_depends prx-link)
  if(ARG_IMPORTS)
    get_filename_component(imports ${ARG_IMPORTS} ABSOLUTE)
    list(APPEND module_command --imports ${imports})
    list(APPEND module_depends ${imports})
  endif()
  add_custom_command(OUTPUT ${module_source}
    COMMAND ${module_command} -o ${module_source}
    DEPENDS ${module_depends}
    COMMENT "Writing the module source of guest program ${name}"
    VERBATIM)

  set(objects)
  set(index 0)
  foreach(source IN LISTS ARG_SOURCES module_source)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME)
    # Numbered, so that sources of the same name in two folders do not meet.
    math(EXPR index "${index} + 1")
    set(object ${dir}/${index}_${stem}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${compile} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling guest ${stem}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(elf ${dir}/${name}.elf)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${compile} -T ${KELVRA2_GUEST_LINKER_SCRIPT} -e ${ARG_ENTRY}
      -Wl,-q -Wl,--build-id=none -Wl,-z,max-page-size=16 -Wl,-z,common-page-size=16
      -Wl,--defsym=__guest_link_address=${ARG_LINK_ADDRESS} -Wl,--defsym=__guest_data_alignment=${ARG_DATA_ALIGNMENT}
      ${ARG_LINK_OPTIONS} ${objects} -o ${elf}
    DEPENDS ${objects} ${KELVRA2_GUEST_LINKER_SCRIPT}
    COMMENT "Linking guest program ${name}"
    VERBATIM)

  if(ARG_KIND STREQUAL "prx")
    set(output ${dir}/${name}.prx)
    add_custom_command(OUTPUT ${output}
      COMMAND $<TARGET_FILE:prx-link> prx ${elf} ${ARG_PRX_OPTIONS} -o ${output}
      DEPENDS ${elf} prx-link
      COMMENT "Making PSP module ${name}.prx"
      VERBATIM)
  else()
    set(output ${elf})
  endif()

  add_custom_target(${name} ALL DEPENDS ${output})
  set_target_properties(${name} PROPERTIES
    KELVRA2_GUEST_FILE ${output}
    KELVRA2_GUEST_ELF ${elf}
    KELVRA2_GUEST_KIND ${ARG_KIND})
endfunction()

function(kelvra2_use_guest_programs target)
  foreach(guest IN LISTS ARGN)
    add_dependencies(${target} ${guest})
    string(TOUPPER ${guest} macro)
    string(REPLACE "-" "_" macro ${macro})
    target_compile_definitions(${target} PRIVATE
      "KELVRA2_GUEST_${macro}_FILE=\"$<TARGET_PROPERTY:${guest},KELVRA2_GUEST_FILE>\""
      "KELVRA2_GUEST_${macro}_ELF=\"$<TARGET_PROPERTY:${guest},KELVRA2_GUEST_ELF>\"")
  endforeach()
endfunction()
