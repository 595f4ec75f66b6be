#!/bin/sh
# lint.sh -- release checks of the compiled code in src/.
#
#   usage: sh dev/lint.sh [BUILD_DIR]      (default .build-lint)
#
# 1. Calls that have no place in an R package's compiled code: writing to
#    stdout or stderr (printf, puts, std::cout, ...; Rprintf and REprintf are
#    the way to talk to the R console), ending the process (abort, exit,
#    assert, std::terminate, ...) and random numbers that R's set.seed does
#    not govern (rand, srand, random, <random>, ...).  Comments and the
#    contents of string and character literals are blanked out first, so
#    only code is searched.
# 2. Mutable file-level data.  The routines keep no state between calls, so
#    no object compiled from src/ may live in a writable data section: every
#    namespace-scope variable and every static (file-level or inside a
#    function) that is not constant is reported with the file and line of
#    its definition (the one exception, by name: the pool of worker
#    threads in src/team.cpp).  Each source file is compiled without
#    optimisation, so that no variable is folded away, and the symbol
#    tables of the objects are read; constant tables sit in read-only
#    sections and pass.
#
# The exported symbols of the installed library are checked by the R suite
# (tests/testthat/test-registration.R).
set -u
cd "$(dirname "$0")/.." || exit 1
build=${1:-.build-lint}
fail=0

# -- 1. forbidden calls ------------------------------------------------------
strip_code() {   # blank comments and literal contents, keep line numbers
  awk '
  {
    line = $0; out = ""; n = length(line); i = 1
    while (i <= n) {
      c = substr(line, i, 1); c2 = substr(line, i, 2)
      if (incomment) {
        if (c2 == "*/") { incomment = 0; out = out "  "; i += 2 } else { out = out " "; i++ }
        continue
      }
      if (inlit) {
        if (c == "\\") { out = out "  "; i += 2; continue }
        if (c == quote) { inlit = 0; out = out c } else out = out " "
        i++; continue
      }
      if (c2 == "//") break
      if (c2 == "/*") { incomment = 1; out = out "  "; i += 2; continue }
      if (c == "\"" || c == "\047") { inlit = 1; quote = c }
      out = out c; i++
    }
    inlit = 0
    print out
  }' "$1"
}

calls='printf|fprintf|vprintf|vfprintf|sprintf|vsprintf|puts|fputs|putchar|putc|fputc|perror|fwrite|abort|exit|_exit|_Exit|quick_exit|terminate|assert|rand|srand|random|srandom|rand_r|drand48|erand48|lrand48|mrand48|srand48|system'
streams='cout|cerr|clog|stdout|stderr|random_device|mt19937|mt19937_64|default_random_engine|minstd_rand'
headers='iostream|random'
for f in src/*.c src/*.cpp src/*.h; do
  [ -f "$f" ] || continue
  hits=$(strip_code "$f" | grep -n -E \
    -e "(^|[^A-Za-z0-9_.>])($calls)[[:space:]]*\\(" \
    -e "(^|[^A-Za-z0-9_])($streams)([^A-Za-z0-9_]|\$)" \
    -e "#[[:space:]]*include[[:space:]]*<($headers)>")
  [ -z "$hits" ] && continue
  printf '%s\n' "$hits" | while IFS= read -r hit; do
    n=${hit%%:*}
    echo "$f:$n: no place in an R package: $(sed -n "${n}p" "$f" | sed 's/^[[:space:]]*//')"
  done
  fail=1
done

# -- 2. mutable file-level data ----------------------------------------------
CXX=$(R CMD config CXX17)
CXXSTD=$(R CMD config CXX17STD)
CPPFLAGS=$(R CMD config --cppflags)
mkdir -p "$build"
for f in src/*.cpp; do
  obj=$build/$(basename "$f" .cpp).o
  if ! $CXX $CXXSTD $CPPFLAGS -Isrc -O0 -g -fPIC -c "$f" -o "$obj"; then
    echo "$f: does not compile" >&2
    fail=1
    continue
  fi
  # objdump -t -w: address, flags, section, size, [visibility,] name.  The
  # compiler's own reference to the exception personality routine
  # (DW.ref.*) is not ours.
  objdump -t -w "$obj" | awk '
    $0 ~ / O / && $NF !~ /^DW\.ref\./ {
      for (k = 1; k <= NF; k++)
        if ($k ~ /^\.(data|bss|tdata|tbss)(\.|$)/ && $k !~ /^\.data\.rel\.ro/) { print $NF; break }
    }' | sort -u >"$obj.mutable"
  while IFS= read -r sym; do
    where=$(nm -l --defined-only "$obj" | awk -v s="$sym" '$3 == s { print $4; exit }')
    where=${where#"$(pwd)/"}
    case $where in
      src/*|"") ;;
      *) continue ;;       # defined by a system header
    esac
    name=$(echo "$sym" | c++filt)
    # The pool of worker threads (src/team.cpp) outlives the calls by
    # design; it holds threads, never data of a call.
    [ "$name" = "qorlab::(anonymous namespace)::the_pool" ] && continue
    echo "${where:-$f}: mutable file-level data: $name"
    fail=1
  done <"$obj.mutable"
done

if [ $fail != 0 ]; then
  echo "lint: src/ failed the release checks above" >&2
  exit 1
fi
echo "lint: src/ clean (no console output, process exits or system RNG; no mutable file-level data)"
