# vexo_add_fuzzer(<name> <source> [LIBS ...] [SOURCES ...] [INCLUDES ...] [DEFINES ...]
#                 [DEPENDS ...]): the libFuzzer executable fuzz_<name> in the build's fuzz/
# folder, linked against the core; `vexo_fuzzers` builds them all and the file fuzz/targets
# lists their names for the run scripts. The same target's smoke build, fuzz-smoke/fuzz_<name>
# (`vexo_fuzz_smoke`), links against the small static core (src/CMakeLists.txt,
# smoke_core.cmake) instead. SOURCES, INCLUDES, DEFINES and DEPENDS are a target's own extra
# sources, include folders, definitions and generated inputs, for both builds.
# The target's sources are compiled twice, once per build (fuzz_<name>_src and
# fuzz_smoke_<name>_src): at the full build's -O1 for `make fuzz`, and at -O0 as the rest
# of the smoke, which `make test` builds alone (half the compile, every access still checked).
add_custom_target(vexo_fuzzers)
add_custom_target(vexo_fuzz_smoke)
foreach(list_dir fuzz fuzz-smoke)
  file(WRITE "${CMAKE_BINARY_DIR}/${list_dir}/targets" "")
endforeach()

function(vexo_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;INCLUDES;DEFINES;DEPENDS" ${ARGN})
  list(TRANSFORM ARG_LIBS REPLACE "^vexo_pybridge$" vexo_smoke_bridge OUTPUT_VARIABLE smoke_libs)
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
    # The compile needs only the headers and usage flags of the libraries, not the libraries
    # themselves: it does not wait for either core.
    add_library(${target}_src OBJECT EXCLUDE_FROM_ALL ${source} ${ARG_SOURCES})
    list(TRANSFORM libs REPLACE "^(vexo_.*)$" "$<COMPILE_ONLY:\\1>" OUTPUT_VARIABLE compile_libs)
    target_link_libraries(${target}_src PRIVATE ${compile_libs})
    target_include_directories(${target}_src PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}" ${ARG_INCLUDES})
    target_compile_definitions(${target}_src PRIVATE ${ARG_DEFINES})
    vexo_warnings(${target}_src)
    if(kind STREQUAL "full")
      add_dependencies(${target}_src vexo_fuzz_gen ${ARG_DEPENDS})
    else()
      add_dependencies(${target}_src vexo_fuzz_smoke_gen ${ARG_DEPENDS})
    endif()
    if(kind STREQUAL "smoke")
      target_compile_options(${target}_src PRIVATE -O0)
      if("vexo_smoke_bridge" IN_LIST smoke_libs)
        target_precompile_headers(${target}_src REUSE_FROM vexo_smoke_bridge)
      else()
        target_precompile_headers(${target}_src REUSE_FROM vexo_smoke_core)
      endif()
    endif()
    add_executable(${target} $<TARGET_OBJECTS:${target}_src>)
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
