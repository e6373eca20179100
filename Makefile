# quorvex developer targets. Everything installs into the project-local
# library .lib/, so nothing needs write access to R's own library.

R       ?= R
RSCRIPT ?= Rscript
LIB     := .lib
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PKG     := quorvex
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)

export MAKEFLAGS_PKG := -j$(JOBS)

.PHONY: deps install demo test check test-fma clang bench validate clean

deps:
	@tools/install-deps

# Object files live in src/ subfolders that R's own clean step does not
# visit, so they are removed here: a rebuild never mixes compiler flags.
install: deps
	@mkdir -p $(LIB)
	@rm -f src/*.o src/*/*.o src/*.so $(INSTALLED)
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch --no-test-load -l $(LIB) . >$(LIB)/install.log 2>&1 \
	    || { cat $(LIB)/install.log; exit 1; }
	@rm -f src/*.o src/*/*.o src/*.so
	@$(MAKE) --no-print-directory install-vignette
	@touch $(INSTALLED)
	@echo "installed $(PKG) into $(LIB)"

# The package as `install` left it, rebuilt only when a source is newer:
# the targets that only use the plain build (the variant builds' comparison,
# validation, fuzzing) depend on it, so none rebuilds what another built.
INSTALLED := $(LIB)/.installed
PKG_SOURCES := DESCRIPTION NAMESPACE $(wildcard R/*.R) \
    $(shell find src \( -name '*.cpp' -o -name '*.h' -o -name 'Makevars' \))
$(INSTALLED): $(PKG_SOURCES)
	@$(MAKE) --no-print-directory install

# The vignette, built as R CMD build builds it (in a package installed
# in a library of its own) and kept in $(VIGNETTE) until its sources
# change; every install into $(LIB) puts the built vignette and its index
# in place, so vignette("quorvex") finds it.
VIGNETTE := $(LIB)/vignette
$(VIGNETTE)/vignette.rds: $(wildcard vignettes/*.Rmd) DESCRIPTION $(wildcard R/*.R)
	@tools/install-deps
	@rm -rf $(VIGNETTE) && mkdir -p $(VIGNETTE)/build
	@echo "building the vignette"
	@tools/export-source $(VIGNETTE)/build/$(PKG)
	cd $(VIGNETTE)/build && MAKEFLAGS=-j$(JOBS) $(R) CMD build --no-manual $(PKG) >build.log 2>&1 \
	    || { cat build.log; exit 1; }
	cd $(VIGNETTE) && tar xzf build/$(PKG)_$(VERSION).tar.gz $(PKG)/inst/doc $(PKG)/build/vignette.rds \
	    && mv $(PKG)/inst/doc/* $(PKG)/build/vignette.rds . && rm -rf $(PKG) build

.PHONY: vignette install-vignette
vignette: $(VIGNETTE)/vignette.rds
	@$(MAKE) --no-print-directory install-vignette

install-vignette:
	@if [ -f $(VIGNETTE)/vignette.rds ] && [ -d $(LIB)/$(PKG)/Meta ]; then \
	    mkdir -p $(LIB)/$(PKG)/doc && cp $(VIGNETTE)/*.html $(VIGNETTE)/*.Rmd $(VIGNETTE)/*.R $(LIB)/$(PKG)/doc/ && \
	    cp $(VIGNETTE)/vignette.rds $(LIB)/$(PKG)/Meta/vignette.rds; fi

demo: install vignette
	$(RSCRIPT) tools/demo.R

# The help pages and NAMESPACE from the roxygen comments in R/ (the R
# code is sourced, not compiled, so no build is needed).
.PHONY: docs
docs:
	@tools/install-deps r-cran-roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

# The suite against the package as `install` left it (rebuilt first when a
# source is newer than that build).
test: $(INSTALLED)
	$(RSCRIPT) tools/run-tests.R $(LIB)

# site: the documentation site (pkgdown, from the package installed in
# .lib) in docs/; site-check: each page loaded in headless Chromium, no
# broken link or image, the plots drawn, screenshots in site-check/.
.PHONY: site site-check
site: $(INSTALLED)
	@tools/install-deps r-cran-pkgdown
	rm -rf docs
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); options(pkgdown.internet = FALSE); pkgdown::build_site(devel = FALSE, install = FALSE, new_process = FALSE, preview = FALSE)'
	@# pkgdown 2.0.7 writes an empty logo image (src="") on every page of a
	@# package without a logo: a broken image, removed
	find docs -name '*.html' -exec sed -i 's|<img src="" class="logo" alt="" *>||' {} +

site-check: site
	@tools/install-deps chromium
	tools/check-site docs site-check

# The test files that call the native routines directly: what a build with
# other flags or another compiler runs beside the bit-for-bit comparison
# of its results (tools/compare-builds.R), instead of the whole suite.
NATIVE_TESTS := ^(native|frame|frame-globals|host-call|pearson|divergences|gof_stat|log_uprob|uprob|walk|walk_tables|line_walk|direct_tables|fast-paths|exact)$$

# R CMD check: the package as CRAN sees it, its examples and vignette. The
# suite itself runs in `make test` (as CI runs it first), so the check
# skips it, and the vignettes, which R CMD build has just built from the
# same sources, are not built a second time; `make check CHECK_ARGS=`
# does both inside the check too.
CHECK_ARGS ?= --no-tests --no-build-vignettes
check: deps
	@rm -rf check && mkdir -p check
	@tools/export-source check/$(PKG)
	cd check && MAKEFLAGS=-j$(JOBS) $(R) CMD build $(PKG) >build.log 2>&1 || { cat build.log; exit 1; }
	@! tar tzf check/$(PKG)_$(VERSION).tar.gz | grep -E '\.(o|so|dll)$$' || { echo "object files in the tarball" >&2; exit 1; }
	cd check && MAKEFLAGS=-j$(JOBS) NOT_CRAN=true _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(CHECK_ARGS) $(PKG)_$(VERSION).tar.gz; \
	    status=$$?; ../tools/check-result $(PKG).Rcheck/00check.log || status=1; exit $$status

# The same bits must come out when the compiler may use FMA instructions:
# that build's results are compared with the plain build's bit for bit,
# and the native tests run against it.
test-fma: $(INSTALLED)
	JOBS=$(JOBS) tools/install-variant $(LIB)-fma "-mfma -O2"
	$(RSCRIPT) tools/compare-builds.R $(LIB) $(LIB)-fma
	$(RSCRIPT) tools/run-tests.R $(LIB)-fma '$(NATIVE_TESTS)'

# The same bits with another compiler: the package built with clang into
# .lib-clang, its results compared with the GCC build's bit for bit, and
# the native tests run against it.
CLANG_CXX ?= clang++
CLANG_CC  ?= clang
clang: $(INSTALLED)
	@command -v $(CLANG_CXX) >/dev/null 2>&1 || tools/install-deps clang
	VARIANT_CXX=$(CLANG_CXX) VARIANT_CC=$(CLANG_CC) JOBS=$(JOBS) tools/install-variant $(LIB)-clang
	$(RSCRIPT) tools/compare-builds.R $(LIB) $(LIB)-clang
	$(RSCRIPT) tools/run-tests.R $(LIB)-clang '$(NATIVE_TESTS)'

# The statistics and the direct sampler, then the walk's bench when there
# is one, then decomposable models beside two-way tables, then the exact
# test by enumeration beside fisher.test, then the default call beside
# chisq.test.
bench: install
	$(RSCRIPT) bench/bench.R
	@if [ -f bench/walk.R ]; then $(RSCRIPT) bench/walk.R; fi
	$(RSCRIPT) bench/decomposable.R
	@if [ -f bench/lattice.R ]; then $(RSCRIPT) bench/lattice.R; fi
	$(RSCRIPT) bench/exact.R
	$(RSCRIPT) bench/daily.R
	$(RSCRIPT) bench/hwe.R
	$(RSCRIPT) bench/default.R

# Honest p-values: the spread over seeds against the reported standard
# error, and the p-value against independent references (a few minutes).
validate: install
	$(RSCRIPT) tools/validate.R $(LIB)

# The test files the sanitizers run: the native ones, and those whose
# calls reach the rest of the native code (the network's and the count's
# larger cases, the bounds, Hardy-Weinberg, the weighted walks, the
# checks of sparse moves). Together they execute every line of src/ that
# the whole suite executes (measured with gcov), in a fraction of its
# time; `tools/sanitize 3000` runs the whole suite.
SANITIZE_TESTS := ^(native|frame|frame-globals|host-call|pearson|divergences|gof_stat|log_uprob|uprob|walk|walk_tables|line_walk|direct_tables|fast-paths|exact|network|fiber_bounds|hwe|base_measure|driver|results|models|decomposable)$$

# Reliability. sanitize: the test files above and a short fuzz run built
# with AddressSanitizer and UBSan; valgrind: the suite and a short fuzz run
# under valgrind; gctorture: the suite with every native call under
# gctorture(TRUE) (slow); fuzz: random calls of every entry point
# (FUZZ_CALLS=100000 for a long run); rcpp-cran: build and test against
# the current CRAN release of Rcpp.
FUZZ_CALLS ?= 12000
FUZZ_SEED  ?= 1
.PHONY: sanitize overflow valgrind gctorture fuzz rcpp-cran

sanitize: deps
	@tools/install-deps libasan8 libubsan1
	tools/sanitize 3000 '$(SANITIZE_TESTS)'

valgrind: install
	@tools/install-deps valgrind
	tools/valgrind 300

# records: every speed, memory and validation figure in README.md and the
# current section of NEWS.md stands in a record of bench/ or validate.
.PHONY: records
records:
	tools/check-records

# format: clang-format (.clang-format) over the C++ sources, in place;
# format-check: fails, listing the files, when any source is not formatted.
CXX_SOURCES = $(shell find src \( -name '*.h' -o -name '*.cpp' \) | sort)
.PHONY: format format-check
format:
	@tools/install-deps clang-format
	clang-format -i --style=file $(CXX_SOURCES)

format-check:
	@tools/install-deps clang-format
	clang-format --dry-run --Werror --style=file $(CXX_SOURCES)

# warnings: GCC and clang with -Wall -Wextra -Wshadow -pedantic must be
# silent about the package's own code.
.PHONY: warnings
warnings: deps
	@command -v clang++ >/dev/null 2>&1 || tools/install-deps clang
	tools/warnings

# overflow: the native routines at and past the 32-bit bounds of their
# sizes, built with UBSan (matrices of 2^31 cells that take no memory).
overflow: deps
	@tools/install-deps libubsan1
	tools/overflow

gctorture: install
	$(RSCRIPT) tools/gctorture.R $(LIB)
	$(RSCRIPT) tools/fuzz.R --lib $(LIB) --gctorture --calls 600 --batch 50

fuzz: $(INSTALLED)
	$(RSCRIPT) tools/fuzz.R --lib $(LIB) --calls $(FUZZ_CALLS) --seed $(FUZZ_SEED)

rcpp-cran: install
	tools/rcpp-cran

clean:
	rm -rf $(LIB) $(LIB)-* check src/*.o src/*/*.o src/*.so

# Injected faults, one at a time in a copy of the package, against the
# tests that should catch them (minutes: CI runs it when asked,
# QUORVEX_CI_MUTANTS=1 .ci/run, as a scheduled run can afford).
.PHONY: mutants
mutants: deps
	JOBS=$(JOBS) $(RSCRIPT) tools/mutants.R
