# The developer loop. `make test` is the one command that sets up, builds and tests.
PY ?= python3
BUILD ?= build
# Package root the modules are built into; tests import the package from there.
PYOUT ?= $(CURDIR)/python
# Cache compiler output across clones: paths below the tree are hashed relative to it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
MAKEFLAGS += --no-print-directory

# Extra CMake settings for a first configure of $(BUILD).
CMAKE_ARGS ?=
# The sanitizer build (clang, ASan and UBSan) and its package root, beside the regular ones.
SAN_BUILD ?= build-san
SAN_PYOUT ?= $(CURDIR)/$(SAN_BUILD)/python
CLANGXX ?= clang++-14
SAN_CMAKE_ARGS = -DCMAKE_CXX_COMPILER=$(CLANGXX) -DVEXO_SANITIZE=ON
# Python is not built with the sanitizers: their runtime has to be loaded first.
# The head of each freed block is overwritten (see san-py-test).
SAN_ENV = LD_PRELOAD=$$($(CLANGXX) -print-file-name=libclang_rt.asan-x86_64.so) ASAN_OPTIONS=detect_leaks=0:max_free_fill_size=4096
# Seconds per fuzz target for `make fuzz`; the CI smoke runs each for FUZZ_SMOKE_SECONDS,
# its seeds first (a few, run in well under a second), then mutations for the rest, from a
# fixed random seed so that the gate tries the same inputs on every machine.
FUZZ_SMOKE_SEED ?= 1
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 2

.PHONY: deps build test cpp-test py-test py-reads-check clang-syntax-check demo build-example clean sanitize san-cpp-test san-py-test fuzz-build fuzz fuzz-smoke-build fuzz-smoke rule-fuzz

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$$(command -v $(PY)) -DVEXO_PY_OUT=$(PYOUT) $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

cpp-test: build
	$(BUILD)/tests/cpp/vexo_cpp_tests

# The Python suite on one process per core (pytest-xdist; tests/py/conftest.py keeps each
# test file's tests on one process); PY_JOBS=0 runs it in this process. pytest-benchmark,
# where installed, would warn that xdist turns it off.
# It runs under Python's debug allocator, which poisons memory as it is freed: a binding
# that reads a Python object after its last owner let it go crashes its worker here instead
# of passing while the memory happens to stay put. PY_MALLOC= runs it on the normal one.
PY_JOBS ?= $(shell nproc)
PY_MALLOC ?= debug
py-test: build
	PYTHONMALLOC=$(PY_MALLOC) VEXO_PY_ROOT=$(PYOUT) $(PY) -m pytest -q -n $(PY_JOBS) -p no:benchmark tests/py

# The forms of such a read that show in the text (a range-for over a chained attribute and
# its kin), refused before anything is built.
py-reads-check:
	$(PY) scripts/check-py-reads src

# Every translation unit of the build parsed by the sanitizer build's clang, syntax only:
# what GCC takes and that clang refuses breaks `make sanitize` and the fuzzers; this finds it
# in a few minutes on two cores instead of a sanitizer build's hour.
SYNTAX_JOBS ?= $(shell nproc)
clang-syntax-check: build
	$(PY) scripts/check-clang-syntax $(BUILD) $(CLANGXX) $(SYNTAX_JOBS)

test: deps
	$(MAKE) py-reads-check
	$(MAKE) clang-syntax-check
	$(MAKE) cpp-test
	$(MAKE) py-test
	$(MAKE) fuzz-smoke

# The whole tree (core, modules, C++ tests, fuzz targets) under the sanitizers.
sanitize:
	$(MAKE) build BUILD=$(SAN_BUILD) PYOUT=$(SAN_PYOUT) CMAKE_ARGS="$(SAN_CMAKE_ARGS)"

san-cpp-test: sanitize
	$(SAN_BUILD)/tests/cpp/vexo_cpp_tests

# pytest against the sanitizer build's package: make san-py-test SAN_TESTS=tests/py/model_net
# The TensorFlow importer's tests and the whole roads (which import TensorFlow) stay out by
# default: its protobuf, put into the global scope, would take our modules' protobuf calls
# once they are opened without RTLD_DEEPBIND.
# Python objects are allocated by malloc, so that ASan sees them freed (Python's own
# small-object allocator keeps its freed blocks from it). Most reads of a freed object are
# made by the interpreter or protobuf, which are not instrumented: the head of each freed
# block is overwritten as well, so that such a read fails at once with ASan's report of
# where it was made, as under Python's debug allocator.
SAN_TESTS ?= tests/py --ignore=tests/py/tf_import --ignore=tests/py/whole_road
san-py-test: sanitize
	$(SAN_ENV) PYTHONMALLOC=malloc VEXO_PY_ROOT=$(SAN_PYOUT) $(PY) -m pytest -q $(SAN_TESTS)

# Only what the fuzz targets need (the core, the bridge), not the modules.
fuzz-build:
	$(MAKE) $(SAN_BUILD)/build.ninja BUILD=$(SAN_BUILD) PYOUT=$(SAN_PYOUT) CMAKE_ARGS="$(SAN_CMAKE_ARGS)"
	cmake --build $(SAN_BUILD) --target vexo_fuzzers

fuzz: fuzz-build
	scripts/run-fuzz $(SAN_BUILD) $(FUZZ_SECONDS)
	$(MAKE) input-fuzz

# The entry points' Python-level harnesses (tests/input_fuzz: load_onnx with external data,
# load_tflite, the dataset list, the layout editor), one command for the long run and the
# smoke: INPUT_FUZZ_COUNT inputs a target from INPUT_FUZZ_SEED on the sanitizer build's
# package, and load_tflite's whole road (TensorFlow cannot share a sanitized process with
# our modules) on the regular build. Failing inputs and the report go to the build folder.
INPUT_FUZZ_SEED ?= 1
INPUT_FUZZ_COUNT ?= 10000
INPUT_FUZZ_JOBS ?= $(FUZZ_SMOKE_JOBS)
INPUT_FUZZ = cd tests && $(PY) -m input_fuzz.run --seed $(INPUT_FUZZ_SEED) --jobs $(INPUT_FUZZ_JOBS)
.PHONY: input-fuzz
input-fuzz:
	$(MAKE) sanitize
	$(MAKE) build
	$(INPUT_FUZZ) --package $(SAN_PYOUT) --sanitizers --count $(INPUT_FUZZ_COUNT) --progress 1000 \
	  --out $(abspath $(SAN_BUILD))/input-fuzz
	$(INPUT_FUZZ) --package $(PYOUT) --targets tflite --count $(INPUT_FUZZ_COUNT) --progress 1000 \
	  --out $(abspath $(BUILD))/input-fuzz

# The smoke runs the same targets, each linked against a small static sanitized core of only
# the sources the fuzz targets reach (tests/fuzz/smoke_core.cmake): a fifth of the full
# core's compile.
fuzz-smoke-build:
	$(MAKE) $(SAN_BUILD)/build.ninja BUILD=$(SAN_BUILD) PYOUT=$(SAN_PYOUT) CMAKE_ARGS="$(SAN_CMAKE_ARGS)"
	cmake --build $(SAN_BUILD) --target vexo_fuzz_smoke

# Its targets run side by side, one per core up to four (each may take up to 1 GiB).
FUZZ_SMOKE_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? n : 4 )))
fuzz-smoke: fuzz-smoke-build
	FUZZ_JOBS=$(FUZZ_SMOKE_JOBS) FUZZ_SEED=$(FUZZ_SMOKE_SEED) scripts/run-fuzz $(SAN_BUILD) $(FUZZ_SMOKE_SECONDS) fuzz-smoke
	$(MAKE) build
	$(INPUT_FUZZ) --package $(PYOUT) --smoke --out $(abspath $(BUILD))/input-fuzz-smoke

# The differential rule fuzzer's long run: every rule key and every rule function in no table,
# until RULE_FUZZ_PER_KEY distinct instances fired or RULE_FUZZ_SECONDS per rule, from the fixed
# seed; the report per key goes to $(BUILD)/rule-fuzz-report.json, shrunk failures to the
# tables of RULE_FUZZ_CASES (python3 -m rule_fuzz.cases adopt ... copies one into a rule's own).
RULE_FUZZ_SEED ?= 1
RULE_FUZZ_PER_KEY ?= 200
RULE_FUZZ_SECONDS ?= 300
RULE_FUZZ_JOBS ?= $(shell nproc)
RULE_FUZZ_OUT = $(if $(RULE_FUZZ_SAN),$(SAN_BUILD),$(BUILD))
RULE_FUZZ_CASES ?= $(RULE_FUZZ_OUT)/rule-fuzz-cases
RULE_FUZZ_ARGS ?=
# RULE_FUZZ_SAN=1 runs it on the sanitizer build's package (RULE_FUZZ_PACKAGE names another
# package root): a sanitizer's finding aborts the worker, which reports the instance as a
# process that died; the sanitizers' own reports go to $(SAN_BUILD)/rule-fuzz-san/. Values out
# of range (a perm, an axis, an index), the axis most likely to write out of bounds, are
# drawn with the others; RULE_FUZZ_ARGS="--axes out_of_range" draws from it alone.
RULE_FUZZ_SAN ?=
RULE_FUZZ_PACKAGE ?= $(if $(RULE_FUZZ_SAN),$(SAN_PYOUT),$(PYOUT))
RULE_FUZZ_SAN_LOG = $(abspath $(SAN_BUILD))/rule-fuzz-san
RULE_FUZZ_ENV = $(if $(RULE_FUZZ_SAN),mkdir -p $(RULE_FUZZ_SAN_LOG) && LD_PRELOAD=$$($(CLANGXX) -print-file-name=libclang_rt.asan-x86_64.so) \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$(RULE_FUZZ_SAN_LOG)/asan \
  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(RULE_FUZZ_SAN_LOG)/ubsan,)
rule-fuzz: $(if $(RULE_FUZZ_SAN),sanitize,build)
	cd tests && $(RULE_FUZZ_ENV) PYTHONPATH=$(RULE_FUZZ_PACKAGE) $(PY) -m rule_fuzz.runner --seed $(RULE_FUZZ_SEED) \
	  --per-key $(RULE_FUZZ_PER_KEY) --seconds $(RULE_FUZZ_SECONDS) --jobs $(RULE_FUZZ_JOBS) \
	  --report $(abspath $(RULE_FUZZ_OUT))/rule-fuzz-report.json --cases-dir $(abspath $(RULE_FUZZ_CASES)) $(RULE_FUZZ_ARGS)

# The pass fuzzer's long run (tests/pass_fuzz/): PASS_FUZZ_DRAWS draws per graph pass (or
# PASS_FUZZ_SECONDS per pass) from PASS_FUZZ_SEED, PASS_FUZZ_JOBS passes at a time, each in a
# process of its own; the report (the pass x axis table among it) goes to
# $(BUILD)/pass-fuzz-report.json and the shrunk failures to $(BUILD)/pass-fuzz-cases/.
# PASS_FUZZ_ARGS="--passes channel_trim,correct_ops/" runs chosen passes.
PASS_FUZZ_SEED ?= 1
PASS_FUZZ_DRAWS ?= 2000
PASS_FUZZ_SECONDS ?= 900
PASS_FUZZ_JOBS ?= 4
PASS_FUZZ_ARGS ?=
.PHONY: pass-fuzz
pass-fuzz: build
	cd tests && PYTHONPATH=$(PYOUT) VEXO_PY_ROOT=$(PYOUT) $(PY) -m pass_fuzz.run --seed $(PASS_FUZZ_SEED) \
	  --draws $(PASS_FUZZ_DRAWS) --seconds $(PASS_FUZZ_SECONDS) --jobs $(PASS_FUZZ_JOBS) \
	  --report $(abspath $(BUILD))/pass-fuzz-report.json --out $(abspath $(BUILD))/pass-fuzz-cases $(PASS_FUZZ_ARGS)

# The build's cost against the graph's size (bench/size_bench.py): each kind of graph at 5,000
# to 80,000 nodes, float and int8, on one core; SIZE_BENCH_ARGS="--quick" stops at 20,000.
SIZE_BENCH_ARGS ?=
.PHONY: size-bench
size-bench: build
	VEXO_PY_ROOT=$(PYOUT) $(PY) bench/size_bench.py $(SIZE_BENCH_ARGS)

# The example network imported from PyTorch, optimised and saved as ONNX.
demo: deps
	$(MAKE) build
	PYTHONPATH=$(PYOUT) $(PY) examples/optimise_model.py $(BUILD)/small_cnn_optimised.onnx

# The main job: the bundled example network built into a model file over calibration images
# made by code, then run on the simulator beside the float model.
build-example: deps
	$(MAKE) build
	PYTHONPATH=$(PYOUT) $(PY) examples/build_model.py $(BUILD)/small_cnn.vexo

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
	find python -name '*.so' -delete
	rm -rf python/vexo/api/lib
