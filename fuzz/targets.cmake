# One libFuzzer program per reader of what other programs or the user write.
# Included with ZOLT_FUZZ, which the `fuzz` preset sets (clang-19, the
# libraries instrumented with -fsanitize=fuzzer-no-link,address,undefined);
# scripts/fuzz.sh runs each fuzz_<name> over fuzz/corpus/<name>/. Like bench/,
# this sits outside the module layers. Every target needs a seed folder.
add_custom_target(zolt_fuzz)

# zolt_fuzz_target(<name> DEPS <targets>...): fuzz_<name> from <name>.cpp.
function(zolt_fuzz_target name)
  set(dir ${CMAKE_SOURCE_DIR}/fuzz)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${dir}/${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zolt_fuzz fuzz_${name})
endfunction()

zolt_fuzz_target(canonjson_decode DEPS zolt_canonjson nlohmann_json::nlohmann_json)
zolt_fuzz_target(semver_compare DEPS zolt_semver)
zolt_fuzz_target(time_texts DEPS zolt_timetext)
zolt_fuzz_target(proxy_url DEPS zolt_netproxy)
zolt_fuzz_target(settings_repair DEPS zolt_settingslock)
zolt_fuzz_target(yaml_reader DEPS zolt_cfgyaml)
zolt_fuzz_target(journal_recovery DEPS zolt_cliinstall_opjournal)
zolt_fuzz_target(zip_payload DEPS zolt_cliinstall_genstore)
zolt_fuzz_target(targz_payload DEPS zolt_cliinstall_genstore)
zolt_fuzz_target(state_file DEPS zolt_fsio zolt_canonjson)
zolt_fuzz_target(page_message DEPS zolt_shell_dispatcher)
