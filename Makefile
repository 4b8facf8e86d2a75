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

# Without a display (a server, a container) the program runs inside Xvfb, so that it starts all the same.
run: build
	@if [ ! -x $(BUILD)/shell/qingwu ]; then echo "The desktop program is not built: $(BUILD)/shell/qingwu is missing."; exit 1; fi
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display here: starting the program inside Xvfb (xvfb-run); it runs until it is stopped."; \
	  exec xvfb-run -a -s "-screen 0 1600x1000x24" $(BUILD)/shell/qingwu; \
	else exec $(BUILD)/shell/qingwu; fi

# Tests without a time limit of their own get ten minutes, so that no test can hold the run up for ever.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@if [ -d $(BUILD)/bench ]; then for b in $(BUILD)/bench/qw-bench-*; do [ -x "$$b" ] && "$$b"; done; \
	else echo "No benchmarks are built yet."; fi

clean:
	@rm -rf $(BUILD)
