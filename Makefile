# Front door of the build: `make run` and `make test` are all a developer needs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

# ccache, where installed, shares results between clones and build folders:
# paths under the source root are hashed relative to it and the working
# folder is left out of the hash (so a hit's debug information may name the
# folder it was first built in).
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps build run test bench asan-test tsan-test fuzz tray-screenshot clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The private pcscd with the vpcd reader that the PC/SC tests use is started
# around the tests, which must then run rather than skip.
# ctest in build folder $(1), further environment and arguments $(2), with
# the private pcscd around it.
define ctest_with_pcscd
	scripts/pcsc-env start $(abspath $(1))/test-env/pcscd >/dev/null
	cd $(1) && MIZO_TEST_PCSCD=$(abspath $(1))/test-env/pcscd MIZO_REQUIRE_TEST_ENVS=1 $(2); \
	  rc=$$?; cd $(CURDIR) && scripts/pcsc-env stop $(abspath $(1))/test-env/pcscd; exit $$rc
endef

test: build
	$(call ctest_with_pcscd,$(BUILD),ctest --output-on-failure -j $(JOBS))

# Builds only the program it runs; `make test` builds everything.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target mizo
	mkdir -p var
	MIZO_DATA_DIR=$(CURDIR)/var $(BUILD)/cmd/mizo/mizo serve --fake-card

# Invoice load against a fresh `mizo serve --fake-card` (one client posting
# BENCH_CLIENTS×BENCH_INVOICES invoices, then BENCH_CLIENTS clients posting
# BENCH_INVOICES invoices each), and the storage floor of one invoice in the
# same data directory; the last lines are the figures as ratios to that
# floor, and overhead_ratio=...
# Not part of `make test`.
BENCH_CLIENTS  ?= 8
BENCH_INVOICES ?= 50
bench: build
	$(BUILD)/bench/invoice_load --mizo=$(abspath $(BUILD))/cmd/mizo/mizo --clients=$(BENCH_CLIENTS) --invoices=$(BENCH_INVOICES)

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer. The
# browser test's page timings do not hold for a sanitized service on a small
# machine; it runs in `make test`.
$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DMIZO_SANITIZE=ON $(CMAKE_ARGS)

asan-test: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(call ctest_with_pcscd,$(ASAN_BUILD),ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -E '^Browser\.')

# The concurrency-heavy components under ThreadSanitizer: only their test
# programs are built, and only their suites run.
TSAN_BUILD   ?= build-tsan
TSAN_TARGETS ?= base_test card_test commands_test fiscalqueue_test fiscalization_test pki_test httpserver_test api_test taxcore_test remote_test
TSAN_SUITES  ?= ^(Context|ContextWaitCond|Logger|CommandJournal|CardGate|CardManager|CardSession|FiscalQueue|SharedCopies|SideThread|SignPipeline|VerificationQRThreads|PKISigner|HTTPServer|BodyBudget|BodyShare|API|APIPIN|APIInvoice|TaxCoreClient|SyncWorker|SyncWorkerPIN)\.
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIZO_TSAN=ON $(CMAKE_ARGS)

tsan-test: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j 2 -R '$(TSAN_SUITES)'

# Runs the fuzz targets (scripts/fuzz), FUZZ_SECONDS in all (default 60).
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz $(FUZZ_SECONDS)

# Screenshots of the tray icon and its menu in xfce4-panel under Xvfb, for
# review by eye (BUILD/tray-screenshot/); installs its own desktop packages.
# Not part of `make test`.
tray-screenshot: build
	scripts/tray-screenshot $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
