# Helpers shared by the per-module CMakeLists.txt files.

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

# zolt_module(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds library zolt_<name> from the directory's .cpp files other than *_test.cpp
# (an interface library when there are none), and, when *_test.cpp files exist,
# the test program <name>_test whose cases CTest runs one by one in parallel.
function(zolt_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(target zolt_${M_NAME})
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
    zolt_test_program(${M_NAME}_test SOURCES ${tests} DEPS ${target} ${M_TEST_DEPS})
  endif()
endfunction()

# zolt_test_program(<name> SOURCES <files>... [DEPS <targets>...])
#
# The program's main is the test support's (testsupport/test_main.cpp): it runs
# the tests, or a child routine when the program re-runs itself as one.
function(zolt_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} zolt_testsupport zolt_testsupport_main
                        GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300
                       ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
endfunction()
