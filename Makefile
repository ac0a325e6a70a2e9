# Entry points: `make run` builds and starts the meter, `make test` builds and runs every test.
# Both install the Debian packages they need first when any is missing.

BUILD      ?= build
BUILD_APP  ?= build-app
BUILD_ASAN ?= build-asan
BUILD_TSAN := build-tsan# where the preset `tsan` builds
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
SUDO := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

BUILD_PACKAGES := cmake make g++ pkg-config qt6-base-dev libgl-dev libxkbcommon-dev \
	libsndfile1-dev libpulse-dev libasound2-dev libmicrohttpd-dev fonts-liberation2 fonts-dejavu-core
RUN_PACKAGES   := $(BUILD_PACKAGES) pulseaudio-utils pavucontrol
TEST_PACKAGES  := $(BUILD_PACKAGES) libgtest-dev libgmock-dev libbenchmark-dev clang clang-format \
	pulseaudio pulseaudio-utils pipewire pipewire-pulse pipewire-bin wireplumber dbus \
	sox xvfb xauth openbox x11-utils xdotool imagemagick desktop-file-utils appstream locales-all \
	man-db weston qt6-wayland prometheus curl jq

.PHONY: run test demo deps-run deps-demo deps-test unit asan tsan fuzz bench clean

define install_missing
	@missing=$$(for p in $(1); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
		echo "Installing Debian packages:" $$missing; \
		$(SUDO) apt-get update -q && \
		DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi
endef

deps-run:
	$(call install_missing,$(RUN_PACKAGES))

deps-demo:
	$(call install_missing,$(RUN_PACKAGES) pulseaudio sox)

deps-test:
	$(call install_missing,$(TEST_PACKAGES))

# The meter reads and writes velk.dat in the folder it starts in; a first run gets a default one
# (48000 frames per second, sensitivity 1, no calibration) instead of a "File not found" box.
# Sensitivity 1 is the lowest that shows "<<" for a silent input rather than reading its hiss.
DEFAULT_SETTINGS := $(CURDIR)/data/default-velk.dat

# Both build everything that `cmake --install $(BUILD_APP)` installs (the window with its help page,
# the command-line meter and the desktop data), so that the README's install step follows either.
define build_app
	cmake -S . -B $(BUILD_APP) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIMBRALON_TESTS=OFF
	cmake --build $(BUILD_APP) -j $(JOBS)
endef

run: deps-run
	$(build_app)
	[ -e velk.dat ] || cp $(DEFAULT_SETTINGS) velk.dat
	$(BUILD_APP)/ui/timbralon

# The meter against the private sound server of the tests, playing 440 Hz left and 1250 Hz right;
# the server stops when the window closes.
demo: deps-demo
	$(build_app)
	mkdir -p $(BUILD_APP)/demo
	[ -e $(BUILD_APP)/demo/velk.dat ] || cp $(DEFAULT_SETTINGS) $(BUILD_APP)/demo/velk.dat
	export TIMBRALON_SOUND_DIR=/tmp/timbralon-demo-$$(id -u) TIMBRALON_TONE_LEFT_HZ=440 \
		TIMBRALON_TONE_RIGHT_HZ=1250; \
	$(CURDIR)/tests/sound_server.sh start >/dev/null && \
	trap '$(CURDIR)/tests/sound_server.sh stop' EXIT && \
	cd $(BUILD_APP)/demo && PULSE_SERVER=unix:$$TIMBRALON_SOUND_DIR/native ../ui/timbralon

# The whole suite: warnings as errors, then the unit tests again under ASan and UBSan, then each
# fuzz target for FUZZ_SECONDS, seeded from fuzz/seeds/<target> (the settings loader from the
# settings fixtures in tests/data/settings).
test: deps-test unit asan tsan fuzz
	@cat $(BUILD)/ctest.log $(BUILD_ASAN)/ctest.log $(BUILD_TSAN)/ctest.log | awk \
		'/tests failed out of/ { total += $$NF; failed += $$4 } /\(Skipped\)$$/ { skipped++ } \
		END { printf "tests: %d passed, %d failed, %d skipped\n", total - failed - skipped, failed, skipped }'

# When a stage's tests fail, the lines that say why come again at the end of its output, where a
# CI log's tail shows them.
failure_lines = { echo "why the failing tests failed:"; \
	grep -E '^(FAIL: |.*: Failure$$|Expected|  Actual|Which is|Value of|[0-9]+: FAIL)' $(1) | tail -n 40; \
	exit 1; }

unit:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIMBRALON_WERROR=ON \
		-DTIMBRALON_TESTS=ON -DTIMBRALON_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(BUILD) --target check-format
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) 2>&1 | tee ctest.log || \
		$(call failure_lines,ctest.log)

asan:
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DTIMBRALON_WERROR=ON \
		-DTIMBRALON_SANITIZE=address -DTIMBRALON_GUI=OFF -DTIMBRALON_TESTS=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
# The test that runs the loader out of file descriptors stays out: UndefinedBehaviorSanitizer's
# check of the error's type cannot read the process's maps then, and reports a vptr it could not
# look at.
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -L 'measure|capture|cli' -LE server \
			-E '^LoadSettingsTest.TooManyOpenFiles$$' 2>&1 | tee ctest.log || \
			$(call failure_lines,ctest.log)

# The capture layer and the command-line meter under ThreadSanitizer (the preset `tsan`): the
# ring's tests with a consumer that lags behind a capture thread by several buffers among them.
# Only what those tests run is built: the measuring layer's own tests run in the other builds.
TSAN_TARGETS := buffer_queue_test capture_ring_test clocked_feed_test notification_queue_test \
	measure_command_test precise_command_test timbralon-measure write_tone alsa_feed_test \
	asound_module_pcm_timbralon_test metrics_server_test metrics_text_test
tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -j $(JOBS) 2>&1 | tee $(BUILD_TSAN)/ctest.log || \
		$(call failure_lines,$(BUILD_TSAN)/ctest.log)

fuzz:
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_CXX_FLAGS='-fsanitize=fuzzer-no-link,address,undefined' \
		-DTIMBRALON_FUZZ=ON -DTIMBRALON_GUI=OFF -DTIMBRALON_CAPTURE=OFF -DTIMBRALON_CLI=OFF \
		-DTIMBRALON_TESTS=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	cd $(BUILD_FUZZ)/fuzz && for f in fuzz_*; do \
		echo "== $$f for $(FUZZ_SECONDS) s"; \
		seeds=; [ -d $(CURDIR)/fuzz/seeds/$$f ] && seeds=$(CURDIR)/fuzz/seeds/$$f; \
		[ $$f = fuzz_load_settings ] && seeds=$(CURDIR)/tests/data/settings; \
		mkdir -p corpus-$$f && ./$$f -max_total_time=$(FUZZ_SECONDS) -timeout=5 -rss_limit_mb=2048 \
			-print_final_stats=1 corpus-$$f $$seeds 2>&1 | tail -n 12 || exit 1; \
	done

bench:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIMBRALON_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/bench/analysis_bench

clean:
	rm -rf $(BUILD) $(BUILD_APP) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ)
