# The fuzz smoke's own small core (make fuzz-smoke): the sanitized core's sources whose code
# the fuzz targets reach, as a static library, so that the smoke compiles a fifth of the core.
# Its objects keep each function and datum in a section of its own and every target's link
# drops the sections nothing live refers to (--gc-sections), so a source that the targets'
# objects name only from code they never reach stays out (the linker reports no undefined
# symbol in a dropped section). `make fuzz` still links every target against the whole
# sanitized core. Included from src/CMakeLists.txt, where the generated message classes and
# the sources' own options (vector kernels, rounding) are defined. A target that comes to
# reach a source not listed here fails to link, naming the symbol it lacks;
# scripts/fuzz-smoke-sources, over a sanitizer build of one object per source, names the
# listed sources that no link keeps any more.
set(VEXO_SMOKE_CORE_SOURCES
  api/ground_kit/ground_kit.cpp
  api/model_net/attr_value.cpp
  api/model_net/chunk_inference.cpp
  api/model_net/def_attr.cpp
  api/model_net/graph_access.cpp
  api/model_net/graph_attr.cpp
  api/model_net/graph_deps.cpp
  api/model_net/graph_edit.cpp
  api/model_net/graph_edit_readers.cpp
  api/model_net/graph_norm.cpp
  api/model_net/graph_norm_util.cpp
  api/model_net/graph_positions.cpp
  api/model_net/graph_topology.cpp
  api/model_net/ir_graph.cpp
  api/model_net/light_model.cpp
  api/model_net/local_inference.cpp
  api/model_net/reader_list.cpp
  api/source_verify/caffe_ref.cpp
  api/vexo_base/board_eval.cpp
  api/vexo_base/darknet_convert.cpp
  api/vexo_base/export_load.cpp
  api/vexo_base/tflite_densify.cpp
  api/vexo_base/tflite_verify.cpp
  api/vexo_utils/dataset.cpp
  api/vexo_utils/image_header.cpp
  api/vexo_utils/npy_reader.cpp
  api/vexo_utils/numeric.cpp
  api/vexo_utils/text_util.cpp
  api/vexo_utils/zip_reader.cpp
  base/addon_kind/activation/activation.cpp
  base/addon_kind/addon_kind.cpp
  base/addon_kind/dtype_cast/dtype_cast.cpp
  base/addon_kind/ew/ew_math.cpp
  base/addon_kind/exDotAttend/exDotAttend.cpp
  base/addon_kind/exDotProduct/exDotProduct.cpp
  base/addon_kind/exHardSelfGate/exHardSelfGate.cpp
  base/addon_kind/exMaskedExpNorm/exMaskedExpNorm.cpp
  base/addon_kind/exQuadNorm/exQuadNorm.cpp
  base/addon_kind/exSelfGate/exSelfGate.cpp
  base/addon_kind/exStandardize/exStandardize.cpp
  base/addon_kind/exStripFilter/exStripFilter.cpp
  base/addon_kind/exTaper/exTaper.cpp
  base/addon_kind/exUpFilterPad/exUpFilterPad.cpp
  base/addon_kind/exZScoreNorm/exZScoreNorm.cpp
  base/addon_kind/exgate/exgate.cpp
  base/addon_kind/exlanenorm/exlanenorm.cpp
  base/addon_kind/exlocnorm/exlocnorm.cpp
  base/addon_kind/exsoftgate/exsoftgate.cpp
  base/addon_kind/float_convert.cpp
  base/addon_kind/irfftn/irfftn.cpp
  base/addon_kind/nd/nd.cpp
  base/addon_kind/nd/fft.cpp
  base/addon_kind/reorg/reorg.cpp
  base/addon_kind/rfftn/rfftn.cpp
  base/addon_kind/roialign/roialign.cpp
  base/addon_kind/softmax13/softmax13.cpp
  base/addon_kind/value_info.cpp
  base/convertor/caffe/src/OPs/conv.cpp
  base/convertor/caffe/src/OPs/elementwise.cpp
  base/convertor/caffe/src/OPs/pooling.cpp
  base/convertor/caffe/src/OPs/shape_ops.cpp
  base/convertor/caffe/src/layer_table.cpp
  base/convertor/caffe/src/proto_io.cpp
  common/error.cpp
  common/fs.cpp
  common/heap_advice.cpp
  common/log.cpp
  common/parallel.cpp
  common/pyjson.cpp
  common/pytext.cpp
  common/services.cpp
  common/stage_clock.cpp
  common/tensor/tensor.cpp
  common/tensor/tensor_proto.cpp
  outside/addon_kind/exFcclipNonzero/exFcclipNonzero.cpp
  outside/addon_kind/gelu/gelu.cpp
  outside/addon_kind/lstm/lstm.cpp
  outside/addon_kind/proposal/proposal.cpp
  outside/caffe/c2o_object.cpp
  outside/caffe/caffe2onnx.cpp
  utils/_io_remap/edit.cpp
  utils/_io_remap/equation.cpp)
list(TRANSFORM VEXO_SMOKE_CORE_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
# The smoke's Caffe message classes are generated for code size: they parse, copy and clear
# through the protobuf library's reflection, by the same rules as the classes generated for
# speed, in two fifths of the code (two fifths less of their compile). Their header is another
# than the full core's, so every smoke source takes this one (its folder comes first).
set(VEXO_SMOKE_GEN_DIR "${GEN_DIR}/smoke")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CAFFE_PROTO_DIR}/caffe.proto")
file(READ "${CAFFE_PROTO_DIR}/caffe.proto" caffe_proto_text)
string(REGEX REPLACE "\npackage ([a-z.]+);\n" "\npackage \\1;\noption optimize_for = CODE_SIZE;\n"
       smoke_caffe_proto_text "${caffe_proto_text}")
if(smoke_caffe_proto_text STREQUAL caffe_proto_text)
  message(FATAL_ERROR "${CAFFE_PROTO_DIR}/caffe.proto names no package: the fuzz smoke's copy has no place for its option")
endif()
file(CONFIGURE OUTPUT "${VEXO_SMOKE_GEN_DIR}/proto/caffe.proto" CONTENT "${smoke_caffe_proto_text}" @ONLY)
add_custom_command(
  OUTPUT "${VEXO_SMOKE_GEN_DIR}/vexo_caffe/caffe.pb.cc" "${VEXO_SMOKE_GEN_DIR}/vexo_caffe/caffe.pb.h"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${VEXO_SMOKE_GEN_DIR}/vexo_caffe"
  COMMAND protobuf::protoc --cpp_out=${VEXO_SMOKE_GEN_DIR}/vexo_caffe -I${VEXO_SMOKE_GEN_DIR}/proto
          ${VEXO_SMOKE_GEN_DIR}/proto/caffe.proto
  DEPENDS "${VEXO_SMOKE_GEN_DIR}/proto/caffe.proto"
  COMMENT "Generating the fuzz smoke's Caffe message classes")

# UndefinedBehaviorSanitizer on our own code only: not on the code of the compiler's own
# headers (the standard library), the system's (protobuf, the ordered map, OpenCV, Eigen),
# Python's, nanobind's or the generated message classes'. Their templates, instantiated in
# every source that uses them, were nine tenths of the UBSan checks' code in the graph's
# main source and a quarter of its compile. AddressSanitizer still checks them (and so our
# calls into them), and our own functions keep every check. The folders as the compiler
# spells them, the way the list is matched; a folder spelt otherwise is only checked as before.
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -E -x c++ -v /dev/null -o /dev/null
                ERROR_VARIABLE search_text OUTPUT_QUIET)
string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)\nEnd of search list" _ "${search_text}")
string(REGEX REPLACE "\n *" ";" third_party_dirs "${CMAKE_MATCH_1}")
list(TRANSFORM third_party_dirs STRIP)
list(APPEND third_party_dirs ${Python_INCLUDE_DIRS} "${NB_DIR}" "${GEN_DIR}/vexo_onnx"
     "${VEXO_SMOKE_GEN_DIR}/vexo_caffe")
set(ignore_lines "[undefined]")
foreach(dir IN LISTS third_party_dirs)
  # The list's patterns are regular expressions, `*` standing for `.*`.
  string(REGEX REPLACE "([][.+?|^$(){}\\])" "\\\\\\1" dir "${dir}")
  string(APPEND ignore_lines "\nsrc:${dir}/*")
endforeach()
set(VEXO_SMOKE_UBSAN_IGNORE "${CMAKE_BINARY_DIR}/fuzz-smoke-ubsan-ignore.txt")
file(CONFIGURE OUTPUT "${VEXO_SMOKE_UBSAN_IGNORE}" CONTENT "${ignore_lines}\n" @ONLY)
set(VEXO_SMOKE_UBSAN -fsanitize-ignorelist=${VEXO_SMOKE_UBSAN_IGNORE})
# A section per function and datum, for the links to drop; AddressSanitizer's record of each
# global beside it (by default one table per object names them all, and so keeps them and
# all they refer to).
set(VEXO_SMOKE_SECTIONS -ffunction-sections -fdata-sections -fsanitize-address-globals-dead-stripping)
# The generated message classes at -O0 as the rest of the small core, without its precompiled
# header (they include only their own): a third of their compile time at -O1. They keep
# AddressSanitizer but neither UndefinedBehaviorSanitizer nor the fuzzer's coverage hooks,
# each about half of what is left: they are the protobuf library's generated field-by-field
# code (the library itself is not sanitized at all), with no arithmetic of ours to check and
# no logic of its own to explore; the readers' own branches over the parsed messages steer
# the smoke. `make fuzz`'s full core keeps everything there too.
add_library(vexo_smoke_messages OBJECT EXCLUDE_FROM_ALL
            "${GEN_DIR}/vexo_onnx/onnx.pb.cc" "${VEXO_SMOKE_GEN_DIR}/vexo_caffe/caffe.pb.cc")
target_compile_options(vexo_smoke_messages PRIVATE -O0 -fno-sanitize=undefined,fuzzer-no-link
                       ${VEXO_SMOKE_SECTIONS})
target_include_directories(vexo_smoke_messages PRIVATE "${GEN_DIR}")
target_link_libraries(vexo_smoke_messages PRIVATE protobuf::libprotobuf)
add_library(vexo_smoke_core STATIC EXCLUDE_FROM_ALL ${VEXO_SMOKE_CORE_SOURCES}
            $<TARGET_OBJECTS:vexo_smoke_messages>)
target_precompile_headers(vexo_smoke_core PRIVATE ${VEXO_CORE_PCH})
add_dependencies(vexo_smoke_core vexo_tflite_schema_cpp)
target_include_directories(vexo_smoke_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}" "${VEXO_SMOKE_GEN_DIR}" "${GEN_DIR}")
target_link_libraries(vexo_smoke_core PUBLIC protobuf::libprotobuf tsl::ordered_map
                      PRIVATE vexo_opencv ZLIB::ZLIB Eigen3::Eigen ICU::uc ICU::i18n ${CMAKE_DL_LIBS})
# Every link against the small core drops the sections nothing live reaches. GNU ld still
# reports the undefined symbols of the sections it drops, so the smoke needs LLVM's linker;
# without it the smoke's build stops at once and says so (`make fuzz` links as before).
target_link_options(vexo_smoke_core INTERFACE -Wl,--gc-sections)
if(NOT VEXO_HAVE_LLD)
  add_custom_target(vexo_smoke_needs_lld
    COMMAND "${CMAKE_COMMAND}" -E echo "the fuzz smoke links with LLVM's linker (lld-14, installed by scripts/install-deps), which this machine lacks"
    COMMAND "${CMAKE_COMMAND}" -E false VERBATIM)
  add_dependencies(vexo_smoke_core vexo_smoke_needs_lld)
endif()
vexo_warnings(vexo_smoke_core)
# The small core and bridge at -O0 (their precompiled headers with them): about half the
# compile of -O1, and the sanitizers check every access, none optimised away. The smoke runs
# for a set time, so it makes fewer runs; `make fuzz` keeps the full core at -O1.
target_compile_options(vexo_smoke_core PRIVATE -O0 ${VEXO_SMOKE_SECTIONS})
# The fuzz targets' sources and the bridge take the same list (the precompiled headers they
# share are built with it).
target_compile_options(vexo_smoke_core PUBLIC ${VEXO_SMOKE_UBSAN})
# No target computes an operator: the registry holds shape functions and stand-ins for the
# computes (base/addon_kind/addon_kind.cpp), so that the links leave the computes, their
# kernels and the calibration arithmetic out.
target_compile_definitions(vexo_smoke_core PRIVATE VEXO_NO_OPERATOR_COMPUTE)

# The bridge's sources that the Python-facing targets reach, over the small core.
set(VEXO_SMOKE_BRIDGE_SOURCES bridge embedded_source literal quant_tab_bridge safe_pickle
    tensor_bridge)
list(TRANSFORM VEXO_SMOKE_BRIDGE_SOURCES REPLACE "(.+)" "${CMAKE_CURRENT_SOURCE_DIR}/common/py/\\1.cpp")
# nanobind's own library for the smoke: static and at -O0 like the rest, so without the shared
# one's link-time optimisation, and, like the message classes, without coverage hooks: its
# glue is no part of what the targets check. Its sources compile as one, through the file
# nanobind ships for that: they share Python's headers, which took most of the time of each.
nanobind_build_library(vexo_smoke_nanobind-static)
set_property(TARGET vexo_smoke_nanobind-static PROPERTY SOURCES "${NB_DIR}/src/nb_combined.cpp")
target_compile_options(vexo_smoke_nanobind-static PRIVATE -O0 -fno-sanitize=fuzzer-no-link ${VEXO_SMOKE_UBSAN})
set_target_properties(vexo_smoke_nanobind-static PROPERTIES INTERFACE_COMPILE_OPTIONS ""
                      INTERFACE_LINK_OPTIONS "")
add_library(vexo_smoke_bridge STATIC EXCLUDE_FROM_ALL ${VEXO_SMOKE_BRIDGE_SOURCES})
nanobind_compile_options(vexo_smoke_bridge)
target_link_libraries(vexo_smoke_bridge PUBLIC vexo_smoke_nanobind-static vexo_smoke_core)
target_precompile_headers(vexo_smoke_bridge PRIVATE ${VEXO_PY_PCH})
target_compile_options(vexo_smoke_bridge PRIVATE -O0 ${VEXO_SMOKE_SECTIONS})
vexo_warnings(vexo_smoke_bridge)

# The same unity batches as the full core's and bridge's (a source's group is a property of
# the source, set by their vexo_unity_batches), each cut to the sources listed here.
if(VEXO_UNITY)
  foreach(target vexo_smoke_core vexo_smoke_bridge)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
                          UNITY_BUILD_RELOCATABLE ON)
  endforeach()
  if(TARGET vexo_core_unity_check)
    add_dependencies(vexo_smoke_core vexo_core_unity_check)
  endif()
  if(TARGET vexo_pybridge_unity_check)
    add_dependencies(vexo_smoke_bridge vexo_pybridge_unity_check)
  endif()
endif()

# The generated message classes alone, which the fuzz targets' sources include: their compile
# waits for these, not for either core. The smoke's own (its Caffe classes are its own).
add_custom_target(vexo_fuzz_gen DEPENDS "${GEN_DIR}/vexo_onnx/onnx.pb.h" "${GEN_DIR}/vexo_caffe/caffe.pb.h")
add_custom_target(vexo_fuzz_smoke_gen DEPENDS "${GEN_DIR}/vexo_onnx/onnx.pb.h"
                  "${VEXO_SMOKE_GEN_DIR}/vexo_caffe/caffe.pb.h")
