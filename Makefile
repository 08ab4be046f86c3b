# Front door: `make demo` and `make test` install what is missing, configure,
# build and then do their job.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CLI := $(BUILD_DIR)/src/cli/mireval-mask

.PHONY: all deps configure build test demo bench package clean format fuzz test-sanitize

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# The Debian package (build/mireval-masking_<version>_<arch>.deb).
package: build
	cmake --build $(BUILD_DIR) --target package

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks -j $(JOBS)
	$(BUILD_DIR)/bench/analyzer_bench

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (GCC, build-sanitize/), and the libFuzzer targets (clang, build-fuzz/; only
# the fuzzers are built there).
SANITIZE_BUILD_DIR ?= build-sanitize
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?= text_route engine_text engine_overrides policy_loader audit_verify docx_package docx_budget docx_rewrite pdf_reader

$(SANITIZE_BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DMIREVAL_SANITIZE=ON

$(FUZZ_BUILD_DIR)/build.ninja: | deps
	@bash scripts/install-fuzz-deps.sh
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMIREVAL_FUZZ=ON

# Each libFuzzer target for FUZZ_SECONDS. New inputs that add coverage go to
# build-fuzz/fuzz/work/<t>; a crash stops the run and leaves its reproducer
# in the current folder (keep it under fuzz/corpus/<t>/ so that ctest
# replays it).
fuzz: $(FUZZ_BUILD_DIR)/build.ninja
	cmake --build $(FUZZ_BUILD_DIR) --target fuzzers -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD_DIR)/fuzz/work/$$t; \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=0 $(FUZZ_BUILD_DIR)/fuzz/$${t}_fuzzer -max_total_time=$(FUZZ_SECONDS) \
	    -timeout=60 -rss_limit_mb=4096 -max_len=262144 -print_final_stats=1 \
	    $(FUZZ_BUILD_DIR)/fuzz/work/$$t fuzz/corpus/$$t; \
	done

# The whole test suite under the sanitizers. Leak reports from inside
# fontconfig and Qt PDF are suppressed (tests/sanitize/lsan.supp); nothing of
# ours is.
test-sanitize: $(SANITIZE_BUILD_DIR)/build.ninja
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	cd $(SANITIZE_BUILD_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
