# OpenCV's C++ modules, found one by one: Debian ships each module as its own -dev
# package and only the all-modules package carries OpenCV's CMake config, which would
# pull in every module and its dependencies. vexo_find_opencv(core imgproc ...) defines
# the target vexo_opencv with the headers and the libraries of the modules named.
function(vexo_find_opencv)
  find_path(VEXO_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  # cvconfig.h lives in the architecture's include directory.
  find_path(VEXO_OPENCV_ARCH_INCLUDE_DIR opencv2/cvconfig.h
    PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE} PATH_SUFFIXES opencv4)
  set(libs)
  foreach(module IN LISTS ARGN)
    find_library(VEXO_OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
    list(APPEND libs "${VEXO_OPENCV_${module}_LIBRARY}")
  endforeach()
  add_library(vexo_opencv INTERFACE IMPORTED GLOBAL)
  set(dirs "${VEXO_OPENCV_INCLUDE_DIR}")
  if(VEXO_OPENCV_ARCH_INCLUDE_DIR)
    list(APPEND dirs "${VEXO_OPENCV_ARCH_INCLUDE_DIR}")
  endif()
  set_target_properties(vexo_opencv PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${dirs}"
    INTERFACE_LINK_LIBRARIES "${libs}")
  message(STATUS "OpenCV modules ${ARGN}: ${VEXO_OPENCV_INCLUDE_DIR}")
endfunction()
