# Embedding an engine executable in a program.
#
# zolt_embedded_engine_payload(<target> FUNCTION <name> PAYLOAD <file>
#                              [DEPENDS <targets or files>...] [RELEASE <bool>]
#                              [EXPECTED_DIGEST <hex>])
#
# Makes the object library <target>, which defines
#   zolt::embeddedengine::CarriedEngine zolt::embeddedengine::<name>();
# (declared in embedded_engine.h for Carried; tests declare their own names)
# from PAYLOAD, gzip-compressed at build time, and the SHA-256 of PAYLOAD. With
# RELEASE the build also fixes that SHA-256 as the expected digest;
# EXPECTED_DIGEST fixes a given text instead (tests of a mismatch). PAYLOAD may be a generator expression
# such as $<TARGET_FILE:...>; name the target in DEPENDS then.
#
# It is an object library so that linking it places the payload in the
# program even though nothing but the accessor refers to it. Include this
# file where you need it; it guards itself.

include_guard(GLOBAL)

find_program(ZOLT_GZIP gzip REQUIRED)
find_program(ZOLT_OBJCOPY objcopy REQUIRED)

# zolt_carried_engine(<var>)
#
# Sets <var> to the engine programs carry: the zolt-cli stand-in without its
# debug sections, made once per build. Every cold extraction and every
# re-hash before a spawn pays for the carried bytes, and debug sections are
# most of them. Tests that need the stand-in's symbols run the build tree's
# own zolt-cli.
function(zolt_carried_engine var)
  set(dir ${CMAKE_BINARY_DIR}/carried-engine)
  set(file ${dir}/zolt-cli)
  if(NOT TARGET zolt_carried_engine)
    add_custom_command(
      OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${ZOLT_OBJCOPY} --strip-debug $<TARGET_FILE:zolt-cli> ${file}.tmp
      COMMAND ${CMAKE_COMMAND} -E rename ${file}.tmp ${file}
      DEPENDS zolt-cli
      COMMENT "Stripping the debug sections of the carried engine"
      VERBATIM)
    add_custom_target(zolt_carried_engine DEPENDS ${file})
  endif()
  set(${var} ${file} PARENT_SCOPE)
endfunction()

function(zolt_embedded_engine_payload target)
  # The directory of this file, wherever the function is called from.
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_parse_arguments(P "" "FUNCTION;PAYLOAD;RELEASE;EXPECTED_DIGEST" "DEPENDS" ${ARGN})
  if(NOT P_FUNCTION OR NOT P_PAYLOAD)
    message(FATAL_ERROR "zolt_embedded_engine_payload(${target}): FUNCTION and PAYLOAD are required")
  endif()
  if(P_RELEASE)
    set(release ON)
  else()
    set(release OFF)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.payload)
  set(gz ${dir}/engine.gz)
  set(digest ${dir}/engine.sha256)
  set(content_digest ${dir}/engine.content.sha256)
  if(dir MATCHES "[\"\\\\]")
    message(FATAL_ERROR "zolt_embedded_engine_payload: the build directory may not contain quotes or backslashes")
  endif()
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${gz} ${digest} ${content_digest}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${P_PAYLOAD} -DGZIP=${ZOLT_GZIP} -DGZIP_OUT=${gz} -DDIGEST_OUT=${digest}
            -DCONTENT_DIGEST_OUT=${content_digest}
            -DRELEASE=${release} -DEXPECTED_DIGEST=${P_EXPECTED_DIGEST}
            -P ${here}/embed_payload.cmake
    DEPENDS ${P_DEPENDS} ${here}/embed_payload.cmake
    COMMENT "Compressing the engine payload of ${target}"
    VERBATIM)

  set(EE_SECTION zolt_engine_gz)
  if(NOT P_FUNCTION STREQUAL "Carried")
    set(EE_SECTION zolt_engine_gz_${P_FUNCTION})
  endif()
  set(EE_SYMBOL zolt_embedded_engine_${P_FUNCTION})
  set(EE_FUNCTION ${P_FUNCTION})
  set(EE_GZIP ${gz})
  set(EE_DIGEST ${digest})
  set(EE_CONTENT_DIGEST ${content_digest})
  set(source ${dir}/payload.cpp)
  configure_file(${here}/payload.cpp.in ${source} @ONLY)

  add_library(${target} OBJECT ${source} ${gz} ${digest} ${content_digest})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  # The object depends on the bytes .incbin pulls in, which a compiler cache
  # cannot see; compile it without one.
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS "${gz};${digest};${content_digest}")
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "")
endfunction()
