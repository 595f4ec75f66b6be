#!/bin/sh
# install-deps.sh -- installs what building and testing qorlab needs.
#
# On Debian as root the missing packages are installed with apt-get; on any
# other system the script names what is missing and fails.
#   usage: sh dev/install-deps.sh [base|fuzz|valgrind]
# fuzz and valgrind check the base packages too.
set -u
want=${1:-base}

missing=""
need() {   # need PACKAGE TEST...
  pkg=$1; shift
  if ! "$@" >/dev/null 2>&1; then missing="$missing $pkg"; fi
}

need r-base-dev       command -v R
need r-base-dev       test -f "$(Rscript -e 'cat(R.home("include"))' 2>/dev/null)/R.h"
need r-cran-testthat  Rscript -e 'stopifnot(requireNamespace("testthat", quietly = TRUE))'
need r-cran-survival  Rscript -e 'stopifnot(requireNamespace("survival", quietly = TRUE))'
need r-cran-matrix    Rscript -e 'stopifnot(requireNamespace("Matrix", quietly = TRUE))'   # sparse Cholesky of method = "fast"
need r-cran-knitr     Rscript -e 'stopifnot(requireNamespace("knitr", quietly = TRUE))'
need r-cran-rmarkdown Rscript -e 'stopifnot(requireNamespace("rmarkdown", quietly = TRUE))'
need r-cran-npsurv    Rscript -e 'stopifnot(requireNamespace("npsurv", quietly = TRUE))'
need r-cran-generics  Rscript -e 'stopifnot(requireNamespace("generics", quietly = TRUE))'
need r-cran-ggplot2   Rscript -e 'stopifnot(requireNamespace("ggplot2", quietly = TRUE))'
need pandoc           command -v pandoc
need qpdf             command -v qpdf
need cmake            command -v cmake
need g++              command -v g++
need make             command -v make
need libgtest-dev     test -f /usr/include/gtest/gtest.h
need libbenchmark-dev test -f /usr/include/benchmark/benchmark.h
need binutils         command -v nm
need devscripts       command -v checkbashisms   # R CMD check reads configure with it
need r-cran-roxygen2  Rscript -e 'stopifnot(requireNamespace("roxygen2", quietly = TRUE))'   # regenerates man/ and NAMESPACE
case $want in
  fuzz)
    # libFuzzer and the sanitizer runtimes of clang 14
    need clang-14           command -v clang++-14
    need libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' ;;
  valgrind)
    need valgrind           command -v valgrind ;;
esac

[ -z "$missing" ] && exit 0
pkgs=$(printf '%s\n' $missing | sort -u | tr '\n' ' ')
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing: $pkgs"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $pkgs >/dev/null || {
    echo "apt-get could not install: $pkgs" >&2; exit 1; }
else
  echo "missing: $pkgs" >&2
  echo "install them (on Debian: apt-get install $pkgs) and run make again" >&2
  exit 1
fi
