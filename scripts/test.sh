#!/bin/bash
# The whole test suite, as CI runs it:
#   1. scripts/setup.sh (installs what is missing);
#   format: every C and C++ source as .clang-format lays it out;
#   2. preset default: every test, the integration tests included;
#   3. preset asan: the unit and exhaustion tests (labels unit, oom);
#   4. preset tsan: the unit tests (label unit);
#   5. preset fuzz: every fuzz target for a bounded time, seeded with the
#      files that fuzz/corpus/<name>.seeds names (fuzz/seeds.sh);
#   man: every manual page in man/ renders without a warning;
#   6. preset armhf: the whole tree cross-built for 32-bit ARM, and its tests
#      run under qemu-arm (ctest --preset armhf: all but label no-emulation);
#   7. preset arm64: the same for 64-bit ARM under qemu-aarch64.
# Prints ctest's summary of each stage and one total line; exits nonzero when
# anything failed to build, failed, or crashed.
#
# Knobs (environment):
#   VELDIR_PRESETS       the stages to run, default
#                        "format man default asan tsan fuzz armhf arm64"
#   VELDIR_FUZZ_SECONDS  seconds per fuzz target, default 60
#   VELDIR_BUILD_ROOT    where the build trees go, default build/ in the repo
#   VELDIR_JOBS          parallel jobs, default the number of processors
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
presets=${VELDIR_PRESETS:-format man default asan tsan fuzz armhf arm64}
fuzz_seconds=${VELDIR_FUZZ_SECONDS:-60}
build_root=${VELDIR_BUILD_ROOT:-$root/build}
jobs=${VELDIR_JOBS:-$(nproc)}
logs=$build_root/logs
started=$(date +%s)

passed=0
failed=0
skipped=0
problems=()

stamp() { printf '\n== [%4ds] %s\n' $(($(date +%s) - started)) "$*"; }

# Shows the end of a log after a failure.
show_failure() {
    echo "---- last lines of $1 ----"
    tail -n "${2:-80}" "$1"
    echo "----"
}

bash "$root/scripts/setup.sh" || { echo "test: setup failed" >&2; exit 1; }
mkdir -p "$logs"

# Configures and builds one preset into $build_root/<preset>.
build() {
    local preset=$1 dir=$build_root/$1 log=$logs/build-$1.log
    stamp "build $preset"
    if ! { cmake --preset "$preset" -B "$dir" && cmake --build "$dir" -j "$jobs"; } >"$log" 2>&1; then
        show_failure "$log"
        problems+=("build $preset")
        return 1
    fi
    echo "built $dir"
}

# Runs ctest in one build tree with the given extra arguments.
run_ctest() {
    local preset=$1 dir=$build_root/$1 log=$logs/ctest-$1.log
    shift
    stamp "ctest $preset $*"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error "$@" >"$log" 2>&1
    local rc=$?
    # ctest's own summary: the percentage line, failures and skips by name.
    sed -n -e '/tests passed/,$p' "$log" | grep -v '^$' | grep -v '^Errors while running CTest'
    local line total bad skip
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$line" ]; then
        bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
        skip=$(grep -cE '^\s*[0-9]+ - .*\(Skipped\)' "$log" || true)
        passed=$((passed + total - bad - skip))
        failed=$((failed + bad))
        skipped=$((skipped + skip))
    fi
    if [ $rc -ne 0 ]; then
        [ -n "$line" ] || show_failure "$log"
        # The output of each failed test, as --output-on-failure logged it.
        awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { p = ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/); n = 0 }
             p && n++ < 80' "$log"
        problems+=("ctest $preset")
    fi
}

# Runs every fuzz target of the fuzz build for fuzz_seconds, up to jobs at a
# time. A crash leaves its input in $logs/fuzz-<name>/ and fails the stage.
run_fuzzers() {
    local dir=$build_root/fuzz
    stamp "fuzz: ${fuzz_seconds}s per target, $jobs at a time"
    mapfile -t targets < <(find "$dir" -type f -executable -name '*_fuzz' | sort)
    if [ ${#targets[@]} -eq 0 ]; then
        echo "fuzz: warning: no fuzz target was built"
        return
    fi
    local exe name work
    for exe in "${targets[@]}"; do
        name=$(basename "$exe")
        work=$logs/fuzz-$name
        rm -rf "$work"
        mkdir -p "$work/corpus" "$work/artifacts"
        if ! bash "$root/fuzz/seeds.sh" "${name%_fuzz}" "$work/seeds" >"$work/log" 2>&1; then
            echo 1 >"$work/rc"
            continue
        fi
        # New inputs go to the scratch corpus first; the seeds stay as they are.
        (
            "$exe" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
                -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
                "$work/corpus" "$work/seeds" >>"$work/log" 2>&1
            echo $? >"$work/rc"
        ) &
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    done
    wait
    for exe in "${targets[@]}"; do
        name=$(basename "$exe")
        work=$logs/fuzz-$name
        if [ "$(cat "$work/rc" 2>/dev/null)" = 0 ]; then
            printf 'fuzz %-28s ok: %s runs\n' "$name" \
                "$(grep -oE 'number_of_executed_units: *[0-9]+' "$work/log" | grep -oE '[0-9]+$' || echo '?')"
            passed=$((passed + 1))
        else
            printf 'fuzz %-28s FAILED\n' "$name"
            show_failure "$work/log" 40
            ls "$work/artifacts"
            failed=$((failed + 1))
            problems+=("fuzz $name")
        fi
    done
}

# Fails on any source that clang-format would change, and names the files.
check_format() {
    stamp "format"
    local log=$logs/format.log
    if git -C "$root" ls-files -z '*.c' '*.cpp' '*.h' | (cd "$root" && xargs -0 clang-format --dry-run --Werror) >"$log" 2>&1; then
        echo "format: every source is laid out as .clang-format says"
        passed=$((passed + 1))
    else
        grep -oE '^[^:]+:[0-9]+:[0-9]+: error' "$log" | cut -d: -f1 | sort -u | sed 's/^/format: needs clang-format -i: /'
        failed=$((failed + 1))
        problems+=("format")
    fi
}

# Every page of man/ through groff with all warnings; any line on stderr fails.
# From man/, where the links between pages (.so man3/...) resolve.
check_man() {
    stamp "man"
    local page out bad=0 count=0
    for page in "$root"/man/man[0-9]/*.[0-9]; do
        count=$((count + 1))
        out=$(cd "$root/man" && groff -ww -man -z "${page#"$root/man/"}" 2>&1)
        if [ -n "$out" ]; then
            echo "man: ${page#"$root/"}:"
            echo "$out" | head -n 20
            bad=1
        fi
    done
    if [ $bad = 0 ] && [ $count -gt 0 ]; then
        echo "man: $count pages render without a warning"
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        problems+=("man")
    fi
}

for preset in $presets; do
    case $preset in
    format) check_format ;;
    default) build default && run_ctest default ;;
    asan) build asan && run_ctest asan -L '^(unit|oom)$' ;;
    tsan) build tsan && run_ctest tsan -L '^unit$' ;;
    fuzz) build fuzz && run_fuzzers ;;
    man) check_man ;;
    # The cross test presets' filter: what cannot run under the emulator is
    # labelled no-emulation, with the reason beside the label.
    armhf | arm64) build "$preset" && run_ctest "$preset" -LE '^no-emulation$' ;;
    *) echo "test: unknown preset $preset" >&2; problems+=("preset $preset") ;;
    esac
done

stamp "done"
if [ ${#problems[@]} -ne 0 ]; then
    echo "test: FAILED: ${problems[*]}"
fi
echo "total: $passed passed, $failed failed, $skipped skipped"
[ ${#problems[@]} -eq 0 ]
