# The sanitizer build. Every target of the tree is compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report aborts, so a fuzzer or a test sees it as a crash)
# and with the fuzzer's coverage hooks, so the fuzz targets steer by the core's own code.
# Shared libraries are left without a runtime: executables (fuzz targets, C++ tests) carry
# it, and Python loads it first (LD_PRELOAD, see the Makefile's san-py-test).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VEXO_SANITIZE needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-14")
endif()
set(VEXO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${VEXO_SAN_FLAGS} -fsanitize=fuzzer-no-link -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
# LLVM's linker where installed: the sanitized executables are large, and GNU ld takes
# seconds over each of them. A machine without it links with the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VEXO_HAVE_LLD)
if(VEXO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# The unpickler's fuzz target embeds the interpreter.
find_package(Python 3.10 COMPONENTS Interpreter Development.Module Development.Embed REQUIRED)
# -O1: the usual level for sanitizer runs, and it keeps this second build of the tree short.
set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG")
