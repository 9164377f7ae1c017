# velk_agents: the two commands are `make demo` and `make test`.
BUILD      ?= build
GENERATOR  ?= Ninja
JOBS       ?= $(shell nproc)
# ccache: relative paths so that a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

ifeq ($(SANITIZE),1)
BUILD      := build-asan
CMAKE_ARGS += -DVELK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVELK_BUILD_BENCH=OFF
endif
# SANITIZE=thread: ThreadSanitizer, for the tests that run several event loops.
ifeq ($(SANITIZE),thread)
BUILD      := build-tsan
CMAKE_ARGS += -DVELK_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug -DVELK_BUILD_BENCH=OFF
endif

.PHONY: demo test setup configure build bench format clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G $(GENERATOR) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velk_demo hello_world_a2a_multi_agent_coordinator_server hello_world_a2a_multi_agent_coordinator_client_streaming
	@$(BUILD)/examples/velk_demo

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velk_benchmarks
	@$(BUILD)/bench/velk_benchmarks

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build build-asan build-tsan build-subproject build-asan-subproject build-tsan-subproject
