# Quavora native layer. `make demo` runs the main job, `make test` the tests.
# Both install what is missing first (scripts/setup.sh).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: setup build bundle test test-asan test-tsan demo bench clean

setup:
	@scripts/setup.sh

# Release build: build/lib/libquavora_audio.so, build/bin/, build/java/quavora-native.jar
# (its optimisation level is set in CMakeLists.txt for RelWithDebInfo).
RELEASE_CONFIG = -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF
build: setup
	cmake $(RELEASE_CONFIG) $(CMAKE_ARGS)
	cmake --build build -j $(JOBS)

# All tests under AddressSanitizer + UndefinedBehaviorSanitizer (but the soak
# tests, run on demand with `ctest -L soak`), then the concurrency-labelled
# tests under ThreadSanitizer.
test: setup test-asan test-tsan

test-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=asan -DQX_BUILD_FUZZ=ON $(CMAKE_ARGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -LE soak $(CTEST_ARGS)

test-tsan:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=tsan $(CMAKE_ARGS)
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	cd build-tsan && ctest --output-on-failure -L concurrency -j $(JOBS) $(CTEST_ARGS)

# The application bundle: build/bundle/Quavora (Launcher, app, jlinked runtime).
bundle: build
	cmake --build build -j $(JOBS) --target bundle

# The main job: the bundle's Launcher starts the demo application, which drives
# libquavora_audio through JNI and leaves its results in build/demo/. Null audio
# unless the machine has a sound card (or QUAVORA_NULL_AUDIO is set already);
# FFmpeg's test source as the camera unless the machine has one (or
# QUAVORA_CAMERA_DEVICE is set already).
# Without a sound card the live part runs on a private PulseAudio loopback (a
# null sink whose monitor is the microphone; scripts/pulse_loopback.sh, stopped
# by its process id afterwards), or under null audio when PulseAudio is missing.
DEMO_OUT ?= build/demo
DEMO_CAMERA ?= lavfi:testsrc2=size=1280x720:rate=30
demo: bundle
	@loop=""; \
	if [[ -z "$${QUAVORA_NULL_AUDIO+set}" ]] && ! compgen -G '/dev/snd/pcmC*p' >/dev/null; then \
	  loopdir=$$(mktemp -d /tmp/qx-loop-XXXXXX); \
	  if command -v pulseaudio >/dev/null && loop=$$(scripts/pulse_loopback.sh start "$$loopdir"); then \
	    export PULSE_SERVER="$${loop#* }" QUAVORA_DEMO_LOOPBACK=1; \
	    trap 'scripts/pulse_loopback.sh stop "$${loop%% *}" "'"$$loopdir"'"' EXIT; \
	  else loop=""; rm -rf "$$loopdir"; export QUAVORA_NULL_AUDIO=1; fi; fi; \
	if [[ -z "$${QUAVORA_CAMERA_DEVICE+set}" ]] && ! compgen -G '/dev/video*' >/dev/null; then \
	  export QUAVORA_CAMERA_DEVICE='$(DEMO_CAMERA)'; fi; \
	build/bundle/Quavora/Contents/MacOS/Launcher --out "$(DEMO_OUT)"

# Benchmarks in the release tree, against the library exactly as make build and
# the bundle ship it.
bench: setup
	cmake $(RELEASE_CONFIG) -DQX_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build build -j $(JOBS) --target benchmarks
	@for b in build/bench/*; do [[ -x $$b && -f $$b ]] && { echo "== $$b"; $$b; }; done; true

clean:
	rm -rf build build-asan build-tsan build-bench
