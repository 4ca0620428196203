# Included by the `fuzz` preset right after the top-level project() call. Every
# library gets libFuzzer's coverage instrumentation beside the sanitizers (as a
# compile option, so that programs which drop the sanitizers drop it too), and
# the fuzz targets join the build once every module is defined.
include_guard(GLOBAL)
add_compile_options(-fsanitize=fuzzer-no-link)
add_link_options(-fsanitize=fuzzer-no-link)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${CMAKE_SOURCE_DIR}/fuzz/targets.cmake)
