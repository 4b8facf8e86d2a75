# The README's commands. A thin wrapper over CMake + Ninja; every target first installs what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitize fuzz bench clean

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

# The whole suite once more in a build of its own compiled with AddressSanitizer and UndefinedBehaviorSanitizer
# (any report fails the test it happens in). The page tests and the real window are left to `make test`: the
# pages are the same files, and WebKitGTK and Chromium are not ours to sanitize. Every capture test runs here.
SAN_SKIP := ^pages\.|^WindowTest\.
SAN_BUILD ?= build-asan
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
test-sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -E '$(SAN_SKIP)'

# Every fuzz target for FUZZ_SECONDS seconds, FUZZ_JOBS at a time, from a corpus seeded by the tests of
# $(BUILD); the targets are built with clang and libFuzzer in a folder of their own. Not part of `make test`.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= 4
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
fuzz: build
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DQW_BUILD_FUZZ=ON -DQW_BUILD_TESTS=OFF -DQW_BUILD_SHELL=OFF -DQW_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzz-targets -j $(JOBS)
	@bash tests/fuzz/run $(BUILD) $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

bench: build
	@if [ -d $(BUILD)/bench ]; then for b in $(BUILD)/bench/qw-bench-*; do [ -x "$$b" ] && "$$b"; done; \
	else echo "No benchmarks are built yet."; fi

clean:
	@rm -rf $(BUILD)
