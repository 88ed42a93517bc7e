# The developer loop. `make test` is the one command that sets up, builds and tests.
PY ?= python3
BUILD ?= build
# Package root the modules are built into; tests import the package from there.
PYOUT ?= $(CURDIR)/python
# Cache compiler output across clones: paths below the tree are hashed relative to it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
MAKEFLAGS += --no-print-directory

.PHONY: deps build test cpp-test py-test demo clean

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$$(command -v $(PY)) -DVEXO_PY_OUT=$(PYOUT)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

cpp-test: build
	$(BUILD)/tests/cpp/vexo_cpp_tests

py-test: build
	VEXO_PY_ROOT=$(PYOUT) $(PY) -m pytest -q tests/py

test: deps
	$(MAKE) cpp-test
	$(MAKE) py-test

demo:
	@echo "The main job (building the bundled example model) is not there yet."

clean:
	rm -rf $(BUILD)
	find python -name '*.so' -delete
	rm -rf python/vexo/api/lib
