# The README's commands. A thin wrapper over CMake + Ninja; every target first installs what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/shell/qingwu ]; then exec $(BUILD)/shell/qingwu; \
	else echo "The desktop program is not built yet: build/shell/qingwu does not exist."; exit 1; fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@if [ -d $(BUILD)/bench ]; then for b in $(BUILD)/bench/qw-bench-*; do [ -x "$$b" ] && "$$b"; done; \
	else echo "No benchmarks are built yet."; fi

clean:
	@rm -rf $(BUILD)
