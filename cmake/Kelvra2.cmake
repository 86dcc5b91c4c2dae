# Compile options shared by every target of the project.

add_library(kelvra2_options INTERFACE)
target_compile_options(kelvra2_options INTERFACE
  -Wall -Wextra
  # Guest floating point is computed with the host's IEEE single and double
  # operations; contraction into fused multiply-adds would change results.
  -ffp-contract=off -fno-fast-math)
target_include_directories(kelvra2_options INTERFACE ${PROJECT_SOURCE_DIR})

if(KELVRA2_SANITIZE OR KELVRA2_FUZZ)
  target_compile_options(kelvra2_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  if(KELVRA2_FUZZ)
    # Every library the fuzzers link is instrumented for coverage.
    target_compile_options(kelvra2_options INTERFACE -fsanitize=fuzzer-no-link)
  endif()
  target_link_options(kelvra2_options INTERFACE -fsanitize=address,undefined)
endif()

# Names follow the folders:
#   a library       kelvra2_ + its folder, '/' and '-' as '_': runtime ->
#                   kelvra2_runtime, services/io -> kelvra2_services_io,
#                   tools/prx-link -> kelvra2_tools_prx_link, tests/kernel/support
#                   -> kelvra2_tests_kernel_support. One library per folder.
#   a test          its folder under tests/ + _test: tests/services/io ->
#                   services_io_test, labelled with the subsystem (the first
#                   folder; under tools/ the tool: translator, prx-link). A test
#                   that needs a process of its own (a switch read once per
#                   process) adds what it is about: kernel_sched_trace_test.
#                   The test game's boot (tests/testgame) is the host's end-to-end
#                   test: host_testgame_test, labelled host.
#   a guest program what it holds: guest_alu_prx, testgame_translated.

# kelvra2_library(<name> [OBJECT] SOURCES ... [DEPENDS ...])
# OBJECT: a part of its parent folder's library, which links it (the parent's
# code calls into it and it into the parent, so it is no archive of its own).
function(kelvra2_library name)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;DEPENDS" ${ARGN})
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC kelvra2_options ${ARG_DEPENDS})
endfunction()

# kelvra2_test(<name> LABEL <subsystem> SOURCES ... [DEPENDS ...] [ENVIRONMENT ...] [X_DISPLAY]
#              [X_SCREEN <width>x<height>x<depth>])
# One GoogleTest executable, run by CTest under the subsystem's label.
# X_DISPLAY runs it on a virtual X server of its own (Xvfb through xvfb-run,
# one 1920 x 1080 screen, or the X_SCREEN given), for tests of windows on a
# real display.
function(kelvra2_test name)
  cmake_parse_arguments(ARG "X_DISPLAY" "LABEL;TIMEOUT;X_SCREEN" "SOURCES;DEPENDS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_X_SCREEN)
    set(ARG_X_SCREEN 1920x1080x24)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvra2_options ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_X_DISPLAY)
    find_program(KELVRA2_XVFB_RUN xvfb-run)
    if(NOT KELVRA2_XVFB_RUN)
      message(FATAL_ERROR "${name} needs xvfb-run (installed by scripts/setup)")
    endif()
    # Each such test looks for a free display from a number of its own, so
    # that tests started at once do not race for the same one.
    get_property(x_tests GLOBAL PROPERTY KELVRA2_X_DISPLAY_TESTS)
    list(LENGTH x_tests x_index)
    set_property(GLOBAL APPEND PROPERTY KELVRA2_X_DISPLAY_TESTS ${name})
    math(EXPR server_number "100 + 10 * ${x_index}")
    add_test(NAME ${name}
             COMMAND ${KELVRA2_XVFB_RUN} --auto-servernum --server-num=${server_number}
                     "--server-args=-screen 0 ${ARG_X_SCREEN} -nolisten tcp" $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(ARG_X_DISPLAY)
    # What the X client library and D-Bus leave behind is theirs.
    list(APPEND ARG_ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/x_display_leaks.supp")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# kelvra2_benchmark(<name> SOURCES ... [DEPENDS ...]): built, never run as a test.
function(kelvra2_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvra2_options ${ARG_DEPENDS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kelvra2_fuzzer(<name> SOURCES ... [DEPENDS ...]): a libFuzzer target, built
# only in a fuzzing build (clang, -DKELVRA2_FUZZ=ON; see scripts/fuzz). Never
# part of the test run.
function(kelvra2_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT KELVRA2_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE kelvra2_options ${ARG_DEPENDS})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/GuestPrograms.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Translate.cmake)
