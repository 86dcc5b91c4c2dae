# Translation of PSP executables into C++ at build time.
#
# kelvra2_translate(<target>
#     EXECUTABLE <path> | EMPTY
#     [PROGRAM <name>]               C++ namespace quennivar::<name> (default:
#                                    quennivar, the game's)
#     [UNITS <count>]                unit sources the build reserves (default:
#                                    counted from the executable, which must then
#                                    exist at configure time)
#     [DEPENDS <target or file>...]) what makes the executable
#
# Runs tools/translator on the executable whenever the executable or the
# translator changes, and builds the static library <target> from what it
# writes: one source per unit, the program source with the import table, and
# "<target>/program.hpp", which declares in the program's namespace
#
#     const quennivar::TranslatedProgram& translated_program();
#     void register_translated_program(quennivar::Runtime& runtime);
#
# and which users of <target> include as "<target>/program.hpp". EMPTY makes
# the program without units and imports. The translator rewrites only the
# sources whose content changes, so a new executable recompiles only the
# units that differ.
#
# The number of unit sources must be known when CMake configures. A guest
# program built by this build passes UNITS (at least the units it spans; the
# translator refuses an executable that needs more, and the sources beyond its
# last unit stay empty).

set(KELVRA2_TRANSLATION_BASE 0x08804000)

# Little-endian unsigned value of <size> bytes at <offset> of a hex string.
function(_kelvra2_le_value hex offset size out)
  set(digits "")
  math(EXPR last "${size} - 1")
  foreach(i RANGE ${last})
    math(EXPR at "(${offset} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${at} 2 byte)
    set(digits "${byte}${digits}")
  endforeach()
  math(EXPR value "0x${digits}" OUTPUT_FORMAT DECIMAL)
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The number of translation units an executable spans, as the translator
# counts them: from the load base to the end of the file contents of its
# first executable loadable segment.
function(kelvra2_executable_unit_count path out)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "Executable to translate not found: ${path} (an executable made by the build "
                        "needs kelvra2_translate(... UNITS <count>))")
  endif()
  file(READ "${path}" header LIMIT 52 HEX)
  string(LENGTH "${header}" length)
  if(length LESS 104 OR NOT header MATCHES "^7f454c460101")
    message(FATAL_ERROR "${path} is not a decrypted little-endian ELF32 executable (ELF or PRX)")
  endif()
  _kelvra2_le_value("${header}" 16 2 type)
  _kelvra2_le_value("${header}" 28 4 phoff)
  _kelvra2_le_value("${header}" 42 2 phentsize)
  _kelvra2_le_value("${header}" 44 2 phnum)
  if(phentsize EQUAL 0)
    set(phentsize 0)
  endif()
  if(phnum GREATER 0)
    math(EXPR last "${phnum} - 1")
    foreach(i RANGE ${last})
      math(EXPR at "${phoff} + ${i} * ${phentsize}")
      file(READ "${path}" entry OFFSET ${at} LIMIT 32 HEX)
      string(LENGTH "${entry}" entry_length)
      if(entry_length LESS 64)
        message(FATAL_ERROR "Truncated program header table in ${path}")
      endif()
      _kelvra2_le_value("${entry}" 0 4 p_type)
      _kelvra2_le_value("${entry}" 8 4 p_vaddr)
      _kelvra2_le_value("${entry}" 16 4 p_filesz)
      _kelvra2_le_value("${entry}" 24 4 p_flags)
      math(EXPR executable "${p_flags} & 1")
      if(p_type EQUAL 1 AND executable EQUAL 1)
        if(type EQUAL 65440)  # 0xFFA0: a PRX is placed at the base
          math(EXPR begin "${p_vaddr} + ${KELVRA2_TRANSLATION_BASE}")
        else()
          set(begin ${p_vaddr})
        endif()
        math(EXPR end "${begin} + (${p_filesz} + 3) / 4 * 4")
        if(begin LESS ${KELVRA2_TRANSLATION_BASE} OR end EQUAL begin)
          message(FATAL_ERROR "The executable segment of ${path} does not lie above the translation base")
        endif()
        math(EXPR count "(${end} - 4 - ${KELVRA2_TRANSLATION_BASE}) / 4096 + 1")
        set(${out} ${count} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  message(FATAL_ERROR "No executable loadable segment in ${path}")
endfunction()

function(kelvra2_translate target)
  cmake_parse_arguments(ARG "EMPTY" "EXECUTABLE;PROGRAM;UNITS" "DEPENDS" ${ARGN})
  if((ARG_EMPTY AND ARG_EXECUTABLE) OR (NOT ARG_EMPTY AND NOT ARG_EXECUTABLE))
    message(FATAL_ERROR "kelvra2_translate(${target}): give either EXECUTABLE or EMPTY")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(command $<TARGET_FILE:translator> --output ${dir})
  if(ARG_PROGRAM)
    list(APPEND command --program ${ARG_PROGRAM})
  endif()

  set(sources ${dir}/program.cpp)
  set(outputs ${dir}/program.cpp ${dir}/program.hpp)
  if(ARG_EMPTY)
    list(APPEND command --empty)
    set(comment "Writing the empty translated program ${target}")
  else()
    get_filename_component(executable "${ARG_EXECUTABLE}" ABSOLUTE)
    if(NOT ARG_UNITS)
      kelvra2_executable_unit_count("${executable}" ARG_UNITS)
    endif()
    list(APPEND command --units ${ARG_UNITS} ${executable})
    math(EXPR last "${ARG_UNITS} - 1")
    foreach(unit RANGE ${last})
      string(LENGTH "${unit}" digits)
      math(EXPR padding "4 - ${digits}")
      string(REPEAT "0" ${padding} zeros)
      list(APPEND sources ${dir}/unit_${zeros}${unit}.cpp)
      list(APPEND outputs ${dir}/unit_${zeros}${unit}.cpp)
    endforeach()
    set(comment "Translating ${ARG_EXECUTABLE}")
  endif()

  add_custom_command(OUTPUT ${outputs}
    COMMAND ${command}
    DEPENDS translator ${executable} ${ARG_DEPENDS}
    COMMENT "${comment}"
    VERBATIM)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC kelvra2_options kelvra2_translated kelvra2_translated_vfpu)
  # Bodies load and store neighbouring guest registers of the context one at
  # a time on the way in and out; pairing them into wide accesses (SLP
  # vectorisation) makes a wide load read what narrow stores of the
  # activation before just wrote, which the processor cannot forward, and
  # the stall costs more than the pairing saves.
  target_compile_options(${target} PRIVATE -fno-tree-slp-vectorize)
endfunction()
