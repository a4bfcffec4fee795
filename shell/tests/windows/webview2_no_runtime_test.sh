#!/usr/bin/env bash
# The no-runtime path of a real Windows program under Wine, which has no WebView2 runtime: the program (the
# probe, or tolmarvpn-desktop.exe itself where a display is set) is started beside the real
# WebView2Loader.dll, then from a folder without it. Each run must end within its bound with exit code 1,
# name on standard error what is missing, and leave no process of its own behind. Run by CTest inside
# scripts/test-windows or scripts/test-windows-window (which name the Wine prefix).
#
#   webview2_no_runtime_test.sh PROGRAM.EXE
set -euo pipefail
probe=$1
# The real engine, never the test engine of a test build.
unset TOLMAR_TEST_ENGINE
if [ -z "${WINEPREFIX:-}" ]; then
    echo "no-runtime test: WINEPREFIX is not set (run it through scripts/test-windows)" >&2
    exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tolmar-no-runtime.XXXXXX")
trap 'rm -rf "${work:?}"' EXIT

mkdir "$work/alone"
cp "$probe" "$work/alone/"
name=$(basename "$probe")

failed=0
check() { # check LABEL FOLDER EXPECTED_TEXT
    local label=$1 folder=$2 expected=$3 code=0
    timeout 60 wine "$folder/$name" </dev/null >"$work/out" 2>"$work/err" || code=$?
    echo "-- $label: exit code $code; standard error: $(cat "$work/err")"
    if [ "$code" -eq 124 ]; then
        echo "FAILED $label: still running after 60 seconds" >&2
        failed=1
    elif [ "$code" -ne 1 ]; then
        echo "FAILED $label: exit code $code, not 1" >&2
        failed=1
    fi
    if ! grep -qF "$expected" "$work/err"; then
        echo "FAILED $label: standard error does not say \"$expected\"" >&2
        failed=1
    fi
    if left_behind; then
        echo "FAILED $label: a process of the program is left" >&2
        failed=1
    fi
}
# Whether a process of the program runs in this test's Wine prefix. A Wine program's command line is Wine's
# loader and then its own path, or that path alone; other Wine prefixes on the machine are not this test's.
left_behind() {
    local pid
    for pid in $(pgrep -f -- "^([^ ]*wine[^ ]* )?[^ ]*${name//./\\.}( |\$)" 2>/dev/null); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            return 0
        fi
    done
    return 1
}
check "beside the loader" "$(dirname "$probe")" "the WebView2 runtime is not installed"
check "without the loader" "$work/alone" "the WebView2 loader is missing"
if [ "$failed" -ne 0 ]; then
    echo "0 passed, 1 failed"
    exit 1
fi
echo "no-runtime test: passed"
