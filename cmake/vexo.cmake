# Helpers shared by every folder: warnings, the package library directory, and one
# function that turns a deliverable's module.cpp into an extension module at its
# package path.

# Shared libraries of the package (the core, nanobind's runtime) live in the package's
# library directory, beside the native libraries the toolkit loads by path.
set(VEXO_LIB_SUBDIR "vexo/api/lib/linux-x86_64")

function(vexo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# A part's optimisation level in place of the build type's (-O3 in Release). The sanitizer
# build keeps its own level for the whole tree.
function(vexo_opt_level target level)
  if(NOT VEXO_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${level}>)
  endif()
endfunction()

function(vexo_place_library target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${VEXO_PY_OUT}/${VEXO_LIB_SUBDIR}"
    BUILD_RPATH "\$ORIGIN"
    INSTALL_RPATH "\$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION "${VEXO_LIB_SUBDIR}")
endfunction()

# vexo_add_module(vexo.api.vexo_log SOURCES module.cpp [LIBS ...])
function(vexo_add_module dotted)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts name)
  list(JOIN parts "/" pkg_dir)
  string(REPLACE "." "_" target "mod_${dotted}")
  nanobind_add_module(${target} NB_SHARED NOSTRIP ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE vexo_pybridge vexo_core ${ARG_LIBS})
  vexo_warnings(${target})
  list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" REGEX "^[^/]")
  # Its precompiled header is picked once all modules are known (vexo_pick_module_pch).
  list(JOIN ARG_SOURCES "\t" line)
  set_property(GLOBAL APPEND_STRING PROPERTY VEXO_MODULE_SOURCES "${target}\t${line}\n")
  set(VEXO_UNITY_PCH ${VEXO_PY_PCH})
  vexo_unity_batches(${target} ${ARG_SOURCES})
  file(RELATIVE_PATH rel "/${pkg_dir}" "/${VEXO_LIB_SUBDIR}")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    LIBRARY_OUTPUT_DIRECTORY "${VEXO_PY_OUT}/${pkg_dir}"
    BUILD_RPATH "\$ORIGIN/${rel}"
    INSTALL_RPATH "\$ORIGIN/${rel}")
  install(TARGETS ${target} LIBRARY DESTINATION "${pkg_dir}")
  set_property(GLOBAL APPEND PROPERTY VEXO_MODULES ${target})
endfunction()

# Precompiled headers: most of each translation unit's time went into the same few headers
# (the generated ONNX classes, the graph, nanobind). A header set compiled once per set of
# flags: the core's, the bridge's, the modules'. A header is worth a place here once most
# of a target's sources include it; editing one rebuilds the whole target.
set(VEXO_STD_PCH
  <algorithm> <array> <cmath> <cstdint> <cstring> <functional> <map> <memory> <optional>
  <set> <span> <sstream> <stdexcept> <string> <string_view> <unordered_map> <unordered_set>
  <utility> <variant> <vector>)
set(VEXO_CORE_PCH ${VEXO_STD_PCH} <iostream> <mutex>
  [["common/error.h"]] [["common/quant_tab.h"]] [["api/model_net/ir_graph.h"]])
set(VEXO_PY_PCH ${VEXO_STD_PCH} <nanobind/nanobind.h>
  [["common/py/bridge.h"]] [["common/tensor/tensor.h"]] [["common/ordered_map.h"]]
  [["common/onnx_proto.h"]])
# The modules' set with the graph besides, for the modules that bind graphs, rules or passes:
# parsing it (and instantiating its templates) took a second in each of their sources.
set(VEXO_PY_GRAPH_PCH ${VEXO_PY_PCH} [["api/model_net/ir_graph.h"]])

# A module whose sources mostly see the graph takes the header set that holds it too; the
# others the plain one. One scan for all modules, at the end of the configure.
function(vexo_pick_module_pch)
  get_property(modules GLOBAL PROPERTY VEXO_MODULES)
  get_property(lines GLOBAL PROPERTY VEXO_MODULE_SOURCES)
  set(list_file "${CMAKE_BINARY_DIR}/module_sources.txt")
  file(WRITE "${list_file}" "${lines}")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/unity_groups.py" --sees
            api/model_net/ir_graph.h "${list_file}"
    OUTPUT_VARIABLE graph_modules COMMAND_ERROR_IS_FATAL ANY)
  string(STRIP "${graph_modules}" graph_modules)
  string(REPLACE "\n" ";" graph_modules "${graph_modules}")
  foreach(target IN LISTS modules)
    if(target IN_LIST graph_modules)
      target_precompile_headers(${target} REUSE_FROM vexo_graph_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM vexo_graph_binding)
    endif()
  endforeach()
endfunction()

# The compile flags nanobind_add_module gives a module, for sources built once and linked
# into several modules (and for the modules' precompiled header).
function(vexo_module_flags target)
  nanobind_compile_options(${target})
  nanobind_disable_stack_protector(${target})
  nanobind_opt_size(${target})
  nanobind_set_visibility(${target})
  target_link_libraries(${target} PRIVATE vexo_pybridge vexo_core)
  vexo_warnings(${target})
endfunction()

# Unity batches: a target's sources compiled a few at a time as one translation unit (in
# path order, so mostly a folder's together), so the headers they share are parsed and their
# inline code compiled once per batch instead of once per source; the PCH is loaded once too. cmake/unity_groups.py picks the batches at configure time: a source
# joins one only where nothing it declares with internal linkage, no macro and no using
# directive can change the meaning of another source of the batch; the rest are compiled
# alone, as are sources with options of their own. Before the batches are compiled, the
# build checks them again against the sources as edited since (and regroups if need be).
option(VEXO_UNITY "Compile a target's sources in unity batches (cmake/unity_groups.py)" ON)
set(VEXO_UNITY_BATCH 8 CACHE STRING "most sources in one unity batch")
function(vexo_unity_batches target)
  if(NOT VEXO_UNITY)
    return()
  endif()
  set(candidates "")
  foreach(src IN LISTS ARGN)
    get_source_file_property(opts "${src}" COMPILE_OPTIONS)
    get_source_file_property(skip_pch "${src}" SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(skip_unity "${src}" SKIP_UNITY_BUILD_INCLUSION)
    if(NOT opts AND NOT skip_pch AND NOT skip_unity)
      list(APPEND candidates "${src}")
    endif()
  endforeach()
  list(LENGTH candidates n)
  if(n LESS 2)
    return()
  endif()
  set(script "${PROJECT_SOURCE_DIR}/cmake/unity_groups.py")
  # The project headers of its precompiled header, which every source sees anyway. A module's
  # is picked later (vexo_pick_module_pch): the headers both of its sets hold.
  get_target_property(pch ${target} PRECOMPILE_HEADERS)
  get_target_property(pch_owner ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT pch AND pch_owner)
    get_target_property(pch ${pch_owner} PRECOMPILE_HEADERS)
  endif()
  if(NOT pch)
    set(pch ${VEXO_UNITY_PCH})
  endif()
  # A target that says so (VEXO_UNITY_ACROSS) has its batches filled across its folders.
  set(across "")
  if(VEXO_UNITY_ACROSS)
    set(across --across)
  endif()
  set(pch_args "")
  foreach(h IN LISTS pch)
    if(h MATCHES "^\"(.+)\"$")
      list(APPEND pch_args --pch "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(groups_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_groups.txt")
  # What the grouping read: the first check after a configure finds it unchanged and skips
  # scanning it all again.
  set(digest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_groups.digest")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${script}" ${pch_args} --digest "${digest_file}" ${across} ${VEXO_UNITY_BATCH} ${candidates}
    OUTPUT_VARIABLE groups COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE "${groups_file}" "${groups}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${groups_file}" "${script}")
  string(STRIP "${groups}" groups)
  string(REPLACE "\n" ";" groups "${groups}")
  set(grouped "")
  foreach(line IN LISTS groups)
    string(REPLACE "\t" ";" pair "${line}")
    list(GET pair 0 src)
    list(GET pair 1 group)
    set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${group}")
    list(APPEND grouped "${src}")
  endforeach()
  if(NOT grouped)
    return()
  endif()
  # Relative includes: the same batch file in every clone, so ccache shares it between them.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP UNITY_BUILD_RELOCATABLE ON)
  # The headers count too: one may come to declare a name that only some sources of a batch see.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*.h")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_check.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${Python_EXECUTABLE}" "${script}" ${pch_args} --check "${groups_file}" "${stamp}" "${digest_file}"
    DEPENDS ${grouped} ${headers} "${script}" COMMENT "Checking the unity batches of ${target}" VERBATIM)
  add_custom_target(${target}_unity_check DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_unity_check)
endfunction()
