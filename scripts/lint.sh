#!/usr/bin/env bash
# Checks the C++ sources: clang-format in check mode over every file, and
# clang-tidy (.clang-tidy: the naming convention) over the changed ones.
#   lint.sh              changed = since the merge base with the upstream
#                        branch; without an upstream (a fresh clone, CI): all
#   LINT_BASE=<rev> lint.sh   changed = since <rev>
# The simulated camera library under platform/ keeps the platform's C names,
# so clang-tidy leaves it out; clang-format covers it too.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=${LINT_BUILD_DIR:-build-lint}
status=0

mapfile -t all_files < <(git ls-files -- '*.cc' '*.h' '*.c' | grep -E '^(src|tests|bench|fuzz|platform)/')

echo "== clang-format (${#all_files[@]} files)"
if ! clang-format --dry-run -Werror "${all_files[@]}"; then
  echo "clang-format: run 'clang-format -i' on the files above"
  status=1
fi

base=${LINT_BASE:-}
if [ -z "$base" ]; then
  base=$(git merge-base HEAD '@{upstream}' 2>/dev/null || true)
fi
if [ -n "$base" ]; then
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cc' '*.h' |
                         grep -E '^(src|tests|bench|fuzz)/')
else
  mapfile -t changed < <(printf '%s\n' "${all_files[@]}" | grep -E '^(src|tests|bench|fuzz)/')
fi

# clang-tidy reads a header through the files that include it: a changed
# header brings in the .cc files beside it and every file that names it.
units=()
for f in "${changed[@]}"; do
  case "$f" in
    *.cc) units+=("$f") ;;
    *.h)
      header=${f#src/}
      mapfile -t users < <(git grep -l -F "\"$header\"" -- '*.cc' | grep -E '^(src|tests|bench|fuzz)/')
      units+=("${users[@]}")
      [ -f "${f%.h}.cc" ] && units+=("${f%.h}.cc")
      ;;
  esac
done
mapfile -t units < <(printf '%s\n' "${units[@]}" | sed '/^$/d' | sort -u)

if [ ${#units[@]} -eq 0 ]; then
  echo "== clang-tidy: no changed C++ files"
  exit $status
fi

# A configure-only tree whose compile commands cover the benchmarks and the
# fuzzers as well (clang, since the fuzzers need it).
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DQUILLBOX_TESTS=ON -DQUILLBOX_BENCH=ON -DQUILLBOX_FUZZ=ON >/dev/null || exit 1

echo "== clang-tidy (${#units[@]} files)"
if ! printf '%s\n' "${units[@]}" |
     xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null; then
  echo "clang-tidy: see the findings above"
  status=1
fi
exit $status
