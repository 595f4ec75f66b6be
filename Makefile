# qorlab -- development entry points.
#
#   make demo         build, install into ./.lib and run a short analysis
#   make test         native suite (plain, sanitized and with the portable
#                     kernels only), the thread tests under ThreadSanitizer,
#                     a compile without threads, R suite, R CMD check, lint,
#                     and every fuzz target for 20 seconds
#   make bench        Google Benchmark timings of the routines (flags in BENCH_ARGS,
#                     e.g. BENCH_ARGS=--benchmark_filter=BM_call), then the R
#                     yardsticks and R-level timings of dev/bench-r.R, and
#                     method = "fast" against survfit() and the ordered
#                     method (dev/bench-fast.R)
#   make lint         release checks of src/ (dev/lint.sh)
#   make fuzz         every libFuzzer target for 20 s, from fuzz/corpus/
#   make fuzz-long    the same for FUZZ_SECONDS each (default 600)
#   make fuzz-seeds   rewrites the seed files fuzz/corpus/<target>/seed-*
#   make valgrind     the R suite under valgrind memcheck (not part of test)
#
# Everything is built inside the work tree (.lib, .build-*, .check); nothing
# is installed into the system R library.
R       ?= R
RSCRIPT ?= Rscript
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
LIB     := $(CURDIR)/.lib
NATIVE  := .build-native
ASAN    := .build-asan
TSAN    := .build-tsan
PORTABLE := .build-portable
NOTHREADS := .build-nothreads
CHECK   := .check
FUZZ    := .build-fuzz
LINT    := .build-lint
# Fuzzer output (new corpus entries, failing inputs, logs); git-ignored.
FUZZ_OUT     := fuzz-out
FUZZ_SECONDS ?= 600
FUZZ_JOBS    ?= $(JOBS)
FUZZ_CXX     ?= clang++-14
VALGRIND     ?= valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --track-origins=yes \
                --suppressions=dev/valgrind.supp
# The interrupt test's child R process, under memcheck as well.
VALGRIND_CHILD = $(subst dev/valgrind.supp,$(CURDIR)/dev/valgrind.supp,$(VALGRIND))
TESTTHAT     := testthat::test_local(".", reporter = testthat::ProgressReporter$$new(show_praise = FALSE), stop_on_failure = TRUE, load_package = "installed")

export R_LIBS := $(LIB)
export _R_CHECK_CRAN_INCOMING_ := false
export _R_CHECK_CRAN_INCOMING_REMOTE_ := false

.PHONY: all deps install demo test native-test native-asan native-tsan native-portable \
        native-nothreads r-test check bench clean \
        lint fuzz-build fuzz fuzz-long fuzz-seeds valgrind

all: install

deps:
	@sh dev/install-deps.sh base

install: deps
	@mkdir -p $(LIB)
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .
	@rm -f src/*.o src/*.so src/Makevars

demo: install
	@$(RSCRIPT) dev/demo.R

native-test: deps
	cmake -S native -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(NATIVE) -j$(JOBS)
	cd $(NATIVE) && ctest --output-on-failure -j$(JOBS)

native-asan: deps
	cmake -S native -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DQORLAB_SANITIZE=ON >/dev/null
	cmake --build $(ASAN) -j$(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j$(JOBS)

# The tests of the team of threads and of the folds that run on it.
native-tsan: deps
	cmake -S native -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLAB_TSAN=ON >/dev/null
	cmake --build $(TSAN) -j$(JOBS) --target qorlab_tests
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j$(JOBS) \
	  -R 'Threads|Parallel|Team'

# The native suite with only the plain scalar kernels (no vector types, no
# AVX2 or AVX-512 variants): the code that runs where the processor or the
# compiler has none of them.
native-portable: deps
	cmake -S native -B $(PORTABLE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLAB_PORTABLE=ON \
	  -DQORLAB_BENCH=OFF >/dev/null
	cmake --build $(PORTABLE) -j$(JOBS)
	cd $(PORTABLE) && ctest --output-on-failure -j$(JOBS)

# The configuration without threads that configure sets up where
# std::thread does not build, compiled with its warnings as errors (its
# thread tests expect a team, so the suite is not run).
native-nothreads: deps
	cmake -S native -B $(NOTHREADS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLAB_NO_THREADS=ON \
	  -DQORLAB_BENCH=OFF -DCMAKE_CXX_FLAGS=-Werror >/dev/null
	cmake --build $(NOTHREADS) -j$(JOBS)

r-test: install
	$(RSCRIPT) -e '$(TESTTHAT)'

# The R suite under memcheck, against the package installed in ./.lib; any
# memory error or definite leak fails it (dev/valgrind.supp: the font
# library's caches that the png() device leaves).
valgrind: install
	@sh dev/install-deps.sh valgrind
	QORLAB_VALGRIND_CHILD="$(VALGRIND_CHILD)" $(R) -d "$(VALGRIND)" --vanilla --slave -e '$(TESTTHAT)'

# R CMD build builds the vignette (knitr, rmarkdown and pandoc) and R CMD
# check builds it again from the tarball.
check: deps
	rm -rf $(CHECK) && mkdir -p $(CHECK)
	cd $(CHECK) && $(R) CMD build --no-manual .. >/dev/null
	cd $(CHECK) && MAKEFLAGS=-j$(JOBS) $(R) CMD check --as-cran --no-manual qorlab_*.tar.gz || true
	sh dev/check-log.sh $(CHECK)/qorlab.Rcheck/00check.log

test: native-test native-asan native-tsan native-portable native-nothreads r-test check lint fuzz
	@echo "make test: all suites passed"

lint: deps
	sh dev/lint.sh $(LINT)

fuzz-build:
	@sh dev/install-deps.sh fuzz
	cmake -S fuzz -B $(FUZZ) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ) -j$(JOBS)

fuzz: fuzz-build
	sh dev/fuzz.sh $(FUZZ) $(FUZZ_OUT) 20 $(FUZZ_JOBS)

fuzz-long: fuzz-build
	sh dev/fuzz.sh $(FUZZ) $(FUZZ_OUT) $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-seeds: fuzz-build
	@for t in $(FUZZ)/fuzz_*; do \
	  name=$${t##*/fuzz_}; mkdir -p fuzz/corpus/$$name; rm -f fuzz/corpus/$$name/seed-*; \
	  QORLAB_FUZZ_SEEDS=fuzz/corpus/$$name $$t || exit 1; \
	done

bench: install
	cmake -S native -B $(NATIVE) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(NATIVE) -j$(JOBS) --target qorlab_bench
	$(NATIVE)/qorlab_bench $(BENCH_ARGS)
	$(RSCRIPT) dev/bench-r.R
	$(RSCRIPT) dev/bench-censored.R
	$(RSCRIPT) dev/bench-fast.R

clean:
	rm -rf $(LIB) $(NATIVE) $(ASAN) $(TSAN) $(PORTABLE) $(NOTHREADS) $(CHECK) $(FUZZ) $(LINT) $(FUZZ_OUT) src/*.o src/*.so src/Makevars
