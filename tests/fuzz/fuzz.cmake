# vexo_add_fuzzer(<name> <source> [LIBS ...]): the libFuzzer executable fuzz_<name> in the
# build's fuzz/ folder, linked against the core; `vexo_fuzzers` builds them all and the
# file fuzz/targets lists their names for the run scripts. The same target's smoke build,
# fuzz-smoke/fuzz_<name> (`vexo_fuzz_smoke`), links the same compiled source against the
# small static core (src/CMakeLists.txt, smoke_core.cmake) instead; the source is compiled
# once for both, in the object library fuzz_<name>_src, which a target's own sources,
# include folders and definitions go to.
add_custom_target(vexo_fuzzers)
add_custom_target(vexo_fuzz_smoke)
foreach(list_dir fuzz fuzz-smoke)
  file(WRITE "${CMAKE_BINARY_DIR}/${list_dir}/targets" "")
endforeach()

function(vexo_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # The compile needs only the headers and usage flags, which the small core and bridge
  # share with the full ones: compiling does not wait for the full core.
  list(TRANSFORM ARG_LIBS REPLACE "^vexo_pybridge$" vexo_smoke_bridge OUTPUT_VARIABLE smoke_libs)
  add_library(fuzz_${name}_src OBJECT ${source})
  list(TRANSFORM smoke_libs REPLACE "^(vexo_.*)$" "$<COMPILE_ONLY:\\1>" OUTPUT_VARIABLE compile_libs)
  target_link_libraries(fuzz_${name}_src PRIVATE $<COMPILE_ONLY:vexo_smoke_core> ${compile_libs})
  target_include_directories(fuzz_${name}_src PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  vexo_warnings(fuzz_${name}_src)
  add_dependencies(fuzz_${name}_src vexo_fuzz_gen)
  set_target_properties(fuzz_${name}_src PROPERTIES EXCLUDE_FROM_ALL ON)
  foreach(kind full smoke)
    if(kind STREQUAL "full")
      set(target fuzz_${name})
      set(dir fuzz)
      set(libs vexo_core ${ARG_LIBS})
    else()
      set(target fuzz_smoke_${name})
      set(dir fuzz-smoke)
      set(libs vexo_smoke_core ${smoke_libs})
    endif()
    add_executable(${target} $<TARGET_OBJECTS:fuzz_${name}_src>)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${libs})
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME fuzz_${name}
      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${dir}"
      BUILD_RPATH "${VEXO_PY_OUT}/${VEXO_LIB_SUBDIR}")
    file(APPEND "${CMAKE_BINARY_DIR}/${dir}/targets" "${name}\n")
  endforeach()
  add_dependencies(vexo_fuzzers fuzz_${name})
  add_dependencies(vexo_fuzz_smoke fuzz_smoke_${name})
  set_target_properties(fuzz_smoke_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()
