# vexo_add_fuzzer(<name> <source> [LIBS ...]): the libFuzzer executable fuzz_<name> in the
# build's fuzz/ folder, linked against the core; `vexo_fuzzers` builds them all and the
# file fuzz/targets lists their names for the run scripts.
add_custom_target(vexo_fuzzers)
set(VEXO_FUZZ_LIST "${CMAKE_BINARY_DIR}/fuzz/targets")
file(WRITE "${VEXO_FUZZ_LIST}" "")

function(vexo_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE vexo_core ${ARG_LIBS})
  target_include_directories(fuzz_${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  vexo_warnings(fuzz_${name})
  set_target_properties(fuzz_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz"
    BUILD_RPATH "${VEXO_PY_OUT}/${VEXO_LIB_SUBDIR}")
  add_dependencies(vexo_fuzzers fuzz_${name})
  file(APPEND "${VEXO_FUZZ_LIST}" "${name}\n")
endfunction()
