# Configures scratch projects that use zolt_module and checks the outcome.
# A case is a name, its modules and the expected outcome. Modules are separated
# by "," and written "<directory>|<name>|<DEPS>|<TEST_DEPS>" (names separated by
# blanks), added in that order; a directory ending in /testing holds a plain
# test-only library instead. An empty outcome means configure succeeds;
# otherwise it fails and its output matches the outcome.
#
#   cmake -DZOLT_MODULE_CMAKE=<file> -DWORK_DIR=<dir> -DGENERATOR=<generator> -P layercheck_test.cmake

cmake_minimum_required(VERSION 3.25)  # Keeps the empty items of the case list.

set(cases
  "down the ladder configures"
  "backend/contract/c|c||,backend/primitives/p|p|zolt_c|zolt_p_testing,backend/primitives/p/testing|p_testing|zolt_a|,backend/adapters/a|a|zolt_p zolt_c|,backend/platform/f|f|zolt_a zolt_p|,backend/adapters/b|b|zolt_f|,backend/modules/m|m|zolt_b zolt_f|,backend/appwiring/w|w|zolt_m|,backend/modulewiring/v|v|zolt_w|,app/z|z|zolt_v zolt_c|"
  ""

  "primitive naming an adapter defined later fails"
  "backend/primitives/p|p|zolt_a|,backend/adapters/a|a||"
  "zolt_p \\(primitives\\) names zolt_a \\(adapters\\) in DEPS"

  "contract naming a primitive fails"
  "backend/primitives/p|p||,backend/contract/c|c|zolt_p|"
  "zolt_c \\(contract\\) names zolt_p \\(primitives\\) in DEPS"

  "primitive naming the platform fails"
  "backend/platform/f|f||,backend/primitives/p|p|zolt_f|"
  "zolt_p \\(primitives\\) names zolt_f \\(platform\\) in DEPS"

  "module naming wiring fails"
  "backend/modules/m|m|zolt_w|,backend/appwiring/w|w||"
  "zolt_m \\(modules\\) names zolt_w \\(wiring\\) in DEPS"

  "primitive test naming an adapter fails"
  "backend/primitives/p|p||zolt_a,backend/adapters/a|a||"
  "zolt_p \\(primitives\\) names zolt_a \\(adapters\\) in TEST_DEPS"

  "library naming test-only code fails"
  "backend/primitives/p|p|zolt_p_testing|,backend/primitives/p/testing|p_testing||"
  "zolt_p \\(primitives\\) names test-only zolt_p_testing in DEPS"

  "module outside every layer fails"
  "backend/misc/x|x||"
  "zolt_module\\(x\\): directory backend/misc/x belongs to no layer"

  "every fault is listed"
  "backend/adapters/a|a||,backend/primitives/p|p|zolt_a|,backend/primitives/q|q|zolt_a|"
  "zolt_p \\(primitives\\) names zolt_a \\(adapters\\) in DEPS.*zolt_q \\(primitives\\) names zolt_a \\(adapters\\) in DEPS"
)

set(failures "")
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last} 3)
  math(EXPR modules_index "${index} + 1")
  math(EXPR expected_index "${index} + 2")
  list(GET cases ${index} name)
  list(GET cases ${modules_index} modules)
  list(GET cases ${expected_index} expected)

  string(MAKE_C_IDENTIFIER "${name}" case_dir)
  set(source ${WORK_DIR}/${case_dir}/source)
  file(REMOVE_RECURSE ${WORK_DIR}/${case_dir})
  set(top "cmake_minimum_required(VERSION 3.25)\nproject(scratch LANGUAGES NONE)\ninclude(${ZOLT_MODULE_CMAKE})\n")
  string(REPLACE "," ";" modules "${modules}")
  foreach(module IN LISTS modules)
    if(NOT module MATCHES "^([^|]+)\\|([^|]+)\\|([^|]*)\\|([^|]*)$")
      message(FATAL_ERROR "${name}: bad module '${module}'")
    endif()
    set(dir ${CMAKE_MATCH_1})
    set(module_name ${CMAKE_MATCH_2})
    set(deps "${CMAKE_MATCH_3}")
    set(test_deps "${CMAKE_MATCH_4}")
    if(dir MATCHES "/testing$")
      set(body "add_library(zolt_${module_name} INTERFACE)\ntarget_link_libraries(zolt_${module_name} INTERFACE ${deps})\n")
    else()
      set(body "zolt_module(NAME ${module_name} DEPS ${deps} TEST_DEPS ${test_deps})\n")
    endif()
    file(WRITE ${source}/${dir}/CMakeLists.txt "${body}")
    string(APPEND top "add_subdirectory(${dir})\n")
  endforeach()
  file(WRITE ${source}/CMakeLists.txt "${top}")

  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${source} -B ${WORK_DIR}/${case_dir}/build
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages; compare the output as one line.
  string(REGEX REPLACE "\n *" " " text "${out}${err}")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      list(APPEND failures "${name}: configure failed:\n${out}${err}")
    endif()
  elseif(result EQUAL 0)
    list(APPEND failures "${name}: configure succeeded; expected a failure matching '${expected}'")
  elseif(NOT text MATCHES "${expected}")
    list(APPEND failures "${name}: the output does not match '${expected}':\n${out}${err}")
  endif()
  message(STATUS "checked: ${name}")
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
