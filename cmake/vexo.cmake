# Helpers shared by every folder: warnings, the package library directory, and one
# function that turns a deliverable's module.cpp into an extension module at its
# package path.

# Shared libraries of the package (the core, nanobind's runtime) live in the package's
# library directory, beside the native libraries the toolkit loads by path.
set(VEXO_LIB_SUBDIR "vexo/api/lib/linux-x86_64")

function(vexo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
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
  file(RELATIVE_PATH rel "/${pkg_dir}" "/${VEXO_LIB_SUBDIR}")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    LIBRARY_OUTPUT_DIRECTORY "${VEXO_PY_OUT}/${pkg_dir}"
    BUILD_RPATH "\$ORIGIN/${rel}"
    INSTALL_RPATH "\$ORIGIN/${rel}")
  install(TARGETS ${target} LIBRARY DESTINATION "${pkg_dir}")
  set_property(GLOBAL APPEND PROPERTY VEXO_MODULES ${target})
endfunction()
