# Helpers shared by the per-module CMakeLists.txt files.

include_guard(GLOBAL)

# Layers only point down. A module's layer is its directory's, in this order:
#   backend/contract < backend/primitives < backend/adapters = backend/platform
#   < backend/modules = shell < backend/modulewiring = backend/appwiring < app = frontend
# and its DEPS and TEST_DEPS may name modules of its own layer or lower ones,
# never higher. Test-only code carries `testing` in its path (a header
# `<name>_testing.h` beside the module it serves; code with sources of its own is
# the module's `testing/` sub-target `zolt_<module>_testing`); it, testsupport/,
# standins/ and bench/ sit outside the ladder: their own dependencies are not
# checked, TEST_DEPS may name them, DEPS never do (no library links test code).
# The check runs once every directory is read, so a module may name one that
# is defined later; configure fails listing every dependency that points up.

# Adds every directory below `root` (and `root` itself) that holds a CMakeLists.txt.
function(zolt_add_module_dirs root)
  if(NOT EXISTS ${root})
    return()
  endif()
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS LIST_DIRECTORIES false ${root}/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# zolt_module(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...] [GTK_TESTS])
#
# Builds library zolt_<name> from the directory's .cpp files other than *_test.cpp
# (an interface library when there are none), and, when *_test.cpp files exist,
# the test program <name>_test whose cases CTest runs one by one in parallel.
# GTK_TESTS: the tests run GTK's loop for long, whose libraries keep caches
# allocated from modules without frame pointers; the leak check unwinds those
# allocations fully, so that its suppressions recognise them.
function(zolt_module)
  cmake_parse_arguments(M "GTK_TESTS" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(target zolt_${M_NAME})
  _zolt_layer_of(${CMAKE_CURRENT_SOURCE_DIR} layer)
  if(NOT layer)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    message(FATAL_ERROR "zolt_module(${M_NAME}): directory ${rel} belongs to no layer (see cmake/ZoltModule.cmake)")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZOLT_LAYERED_MODULES ${target})
  set_property(GLOBAL PROPERTY ZOLT_LAYER_DEPS_${target} "${M_DEPS}")
  set_property(GLOBAL PROPERTY ZOLT_LAYER_TEST_DEPS_${target} "${M_TEST_DEPS}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(tests AND BUILD_TESTING)
    if(M_GTK_TESTS)
      zolt_test_program(${M_NAME}_test SOURCES ${tests} DEPS ${target} ${M_TEST_DEPS}
                        LSAN_OPTIONS fast_unwind_on_malloc=0)
    else()
      zolt_test_program(${M_NAME}_test SOURCES ${tests} DEPS ${target} ${M_TEST_DEPS})
    endif()
  endif()
endfunction()

# zolt_test_program(<name> SOURCES <files>... [DEPS <targets>...] [LSAN_OPTIONS <options>])
#
# The program's main is the test support's (testsupport/test_main.cpp): it runs
# the tests, or a child routine when the program re-runs itself as one.
# LSAN_OPTIONS are added to the leak check's options (":"-separated).
function(zolt_test_program name)
  cmake_parse_arguments(T "" "LSAN_OPTIONS" "SOURCES;DEPS" ${ARGN})
  set(lsan "suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
  if(T_LSAN_OPTIONS)
    string(APPEND lsan ":${T_LSAN_OPTIONS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} zolt_testsupport zolt_testsupport_main
                        GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300
                       ENVIRONMENT "LSAN_OPTIONS=${lsan}")
endfunction()

# Sets `out` to "<rank>;<name>" for a directory inside one of the layers, to
# "test" for test-only code, and to "" for any other directory.
function(_zolt_layer_of dir out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(rel "/${rel}/")
  set(layer "")
  if(rel MATCHES "/testing/" OR rel MATCHES "^/(testsupport|standins|bench)/")
    set(layer test)
  elseif(rel MATCHES "^/backend/contract/")
    set(layer "0;contract")
  elseif(rel MATCHES "^/backend/primitives/")
    set(layer "1;primitives")
  elseif(rel MATCHES "^/backend/(adapters|platform)/")
    set(layer "2;${CMAKE_MATCH_1}")
  elseif(rel MATCHES "^/backend/modules/")
    set(layer "3;modules")
  elseif(rel MATCHES "^/shell/")
    set(layer "3;shell")
  elseif(rel MATCHES "^/backend/(modulewiring|appwiring)/")
    set(layer "4;wiring")
  elseif(rel MATCHES "^/app/")
    set(layer "5;app")
  elseif(rel MATCHES "^/frontend/")
    set(layer "5;frontend")
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# Checks every zolt_module's DEPS and TEST_DEPS against the layer rule above.
# Names that are not targets of this project (imported packages, flags) are
# not checked.
function(_zolt_check_layers)
  get_property(modules GLOBAL PROPERTY ZOLT_LAYERED_MODULES)
  set(faults "")
  foreach(module IN LISTS modules)
    get_target_property(module_dir ${module} SOURCE_DIR)
    _zolt_layer_of(${module_dir} own)
    if(own STREQUAL "test")
      continue()
    endif()
    list(GET own 0 own_rank)
    list(GET own 1 own_name)
    foreach(kind DEPS TEST_DEPS)
      get_property(deps GLOBAL PROPERTY ZOLT_LAYER_${kind}_${module})
      foreach(dep IN LISTS deps)
        if(NOT TARGET ${dep})
          continue()
        endif()
        get_target_property(aliased ${dep} ALIASED_TARGET)
        if(aliased)
          set(dep ${aliased})
        endif()
        get_target_property(imported ${dep} IMPORTED)
        if(imported)
          continue()
        endif()
        get_target_property(dep_dir ${dep} SOURCE_DIR)
        _zolt_layer_of(${dep_dir} theirs)
        if(theirs STREQUAL "test")
          if(kind STREQUAL "DEPS")
            list(APPEND faults "${module} (${own_name}) names test-only ${dep} in DEPS")
          endif()
          continue()
        endif()
        if(NOT theirs)
          file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dep_dir})
          list(APPEND faults "${module} (${own_name}) names ${dep} in ${kind}, whose directory ${rel} belongs to no layer")
          continue()
        endif()
        list(GET theirs 0 their_rank)
        list(GET theirs 1 their_name)
        if(their_rank GREATER own_rank)
          list(APPEND faults "${module} (${own_name}) names ${dep} (${their_name}) in ${kind}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Layers only point down (contract < primitives < adapters, platform < modules, shell < wiring "
                        "< app = frontend; see cmake/ZoltModule.cmake):\n  ${text}")
  endif()
endfunction()

cmake_language(DEFER CALL _zolt_check_layers)

# zolt_embed_entries(<out> BASE <dir> DELIMITER <tag> [CONFIGURE] FILES <names>...)
#
# Sets <out> to the lines `    {"<name>", R"<tag>(<content>)<tag>"},` of the
# files <dir>/<name>, in the order given: the body of a generated header's
# array of name and content pairs. CONFIGURE puts the build's @VARIABLES@ into
# each content first. A content holding `)<tag>"` would end its literal and
# fails the configure; every file is a configure dependency.
function(zolt_embed_entries out)
  cmake_parse_arguments(E "CONFIGURE" "BASE;DELIMITER" "FILES" ${ARGN})
  set(entries "")
  foreach(name IN LISTS E_FILES)
    file(READ ${E_BASE}/${name} content)
    if(E_CONFIGURE)
      string(CONFIGURE "${content}" content @ONLY)
    endif()
    string(FIND "${content}" ")${E_DELIMITER}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${E_BASE}/${name} holds the text )${E_DELIMITER}\" that ends the embedding's string literal")
    endif()
    string(APPEND entries "    {\"${name}\", R\"${E_DELIMITER}(${content})${E_DELIMITER}\"},\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${E_BASE}/${name})
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()
