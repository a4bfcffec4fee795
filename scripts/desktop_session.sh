# shellcheck shell=bash
# Shared by scripts/run, scripts/e2e and scripts/bench-desktop (sourced, not run): lays out the desktop program
# with the helper beside it in a private folder, starts the local stand-ins of the two services, points the
# program at a private data folder and service root, and installs the helper service.
#
#   desktop_session_start BUILD_DIR WORK_DIR   sets APP (the program), DEV_PID, and exports the environment
#   desktop_session_stop WORK_DIR              removes every service registered under the session's service root
#                                              (the tunnel services, which outlive a program that quit with its
#                                              tunnel up, and the helper), ends the dev services, then ends every
#                                              process of the session that is still left
#   desktop_session_processes WORK_DIR         the pids of the session's processes that still run; call it as
#                                              $(desktop_session_processes WORK_DIR), as what the calling shell
#                                              runs beside it (a pipeline around it) carries the root too
#
# Every process of a session carries the session's private service root in its environment: it is exported
# before anything starts, and the service manager hands it to the services it starts, detached as they are.
# That finds them all, and nothing else.
#
# The helper service is root's, as it is the system's on Windows: it runs what it finds beside itself, so install
# refuses a folder that anyone but root could change, and it answers only for users other than itself when it is
# root. Started by root, a session keeps the helper with the program in WORK_DIR. Started by anyone else, the
# helper's part runs as root through sudo: its folder, the data folder and the service root lie in a folder of
# root's outside WORK_DIR (whose user could rename anything in it away), and the session's end removes it.

desktop_session_pids=()
# The session's folder of root's, when the helper's part runs through sudo; empty when the session is root's.
desktop_session_root=

# desktop_session_as_helper COMMAND...: runs COMMAND as the helper's part runs, with the session's environment.
desktop_session_as_helper() {
    if [ -z "$desktop_session_root" ]; then
        "$@"
    else
        sudo env TOLMAR_SERVICE_ROOT="$TOLMAR_SERVICE_ROOT" PROGRAMDATA="$PROGRAMDATA" PATH="$PATH" "$@"
    fi
}

# Where the helper and its wireguard lie: beside the program, or in the session's folder of root's.
desktop_session_helper_dir() {
    if [ -z "$desktop_session_root" ]; then
        echo "$1/app/resources"
    else
        echo "$desktop_session_root/helper"
    fi
}

desktop_session_start() {
    local build=$1 work=$2
    mkdir -p "$work/app/resources"
    # The program's folder holds the program and, in its resources folder, the helper and its wireguard.
    cp "$build/desktop/src/lib/tolmarvpn-desktop" "$work/app/"
    cp "$build/helper-bin/tolmar-helper" "$build/helper-bin/wireguard" "$work/app/resources/"
    APP=$work/app/tolmarvpn-desktop

    if [ "$(id -u)" -eq 0 ]; then
        mkdir -p "$work/programdata" "$work/services"
        chmod 700 "$work/services"
        export PROGRAMDATA=$work/programdata
        export TOLMAR_SERVICE_ROOT=$work/services
    else
        if ! command -v sudo >/dev/null; then
            echo "the helper service is root's: run this as root, or as a user who may use sudo" >&2
            return 1
        fi
        # Readable by everyone, so that the program (as this user) finds the service records and the data folder.
        desktop_session_root=$(sudo mktemp -d /tmp/tolmar-session-XXXXXX) || return 1
        sudo chmod 755 "$desktop_session_root"
        sudo mkdir -m 755 "$desktop_session_root/helper" "$desktop_session_root/programdata" \
            "$desktop_session_root/services"
        sudo install -m 755 "$build/helper-bin/tolmar-helper" "$build/helper-bin/wireguard" \
            "$desktop_session_root/helper/"
        export PROGRAMDATA=$desktop_session_root/programdata
        export TOLMAR_SERVICE_ROOT=$desktop_session_root/services
    fi
    export PATH=$build/stand-ins:$PATH
    # The single-instance socket lives here; a private folder keeps this session apart from any other.
    export XDG_RUNTIME_DIR=$work/run
    mkdir -p "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"

    "$build/tools/dev-services/tolmar-dev-services" --accounts-port 0 --relay-port 0 \
        >"$work/dev-services.out" 2>"$work/dev-services.log" &
    DEV_PID=$!
    desktop_session_pids+=("$DEV_PID")
    local i
    for i in $(seq 300); do
        grep -q 'accounts=' "$work/dev-services.out" 2>/dev/null && break
        kill -0 "$DEV_PID" 2>/dev/null || break
        sleep 0.1
    done
    TOLMAR_API_BASE_URL=$(sed -n 's/.*accounts=\([^ ]*\).*/\1/p' "$work/dev-services.out")
    TOLMAR_RELAY_BASE_URL=$(sed -n 's/.*relay=\([^ ]*\).*/\1/p' "$work/dev-services.out")
    if [ -z "$TOLMAR_API_BASE_URL" ] || [ -z "$TOLMAR_RELAY_BASE_URL" ]; then
        echo "the dev services did not start:" >&2
        cat "$work/dev-services.log" >&2
        return 1
    fi
    export TOLMAR_API_BASE_URL TOLMAR_RELAY_BASE_URL

    # The helper service, installed through the service manager under the private service root.
    if ! desktop_session_as_helper timeout 60 "$(desktop_session_helper_dir "$work")/tolmar-helper" install \
        >"$work/helper-install.log" 2>&1; then
        echo "the helper service did not install:" >&2
        cat "$work/helper-install.log" >&2
        return 1
    fi
}

desktop_session_processes() {
    local entry="TOLMAR_SERVICE_ROOT=$1/services" path pid looker=()
    if [ -n "$desktop_session_root" ]; then
        # Root's processes show their environment to root alone.
        entry="TOLMAR_SERVICE_ROOT=$desktop_session_root/services"
        looker=(sudo)
    fi
    # grep runs without the variable, so that it does not find itself.
    "${looker[@]}" env -u TOLMAR_SERVICE_ROOT grep -lzxF -- "$entry" /proc/[0-9]*/environ 2>/dev/null | while read -r path; do
        pid=${path#/proc/}
        pid=${pid%/environ}
        [ "$pid" = "$$" ] || echo "$pid"
    done
}

# Whether the process runs (an ended child that is not yet reaped does not).
desktop_session_alive() {
    local state
    state=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) && [ -n "$state" ] && [ "$state" != Z ]
}

# desktop_session_stop_with PREFIX PID...: TERM through PREFIX (empty, or sudo for root's processes), up to 10 s
# to go, then KILL.
desktop_session_stop_with() {
    local as=$1 pid left
    shift
    [ $# -gt 0 ] || return 0
    ${as:+"$as"} kill "$@" 2>/dev/null || true
    for _ in $(seq 100); do
        left=0
        for pid in "$@"; do
            desktop_session_alive "$pid" && left=1
        done
        [ "$left" -eq 1 ] || break
        sleep 0.1
    done
    ${as:+"$as"} kill -KILL "$@" 2>/dev/null || true
}

# desktop_session_end PID...: desktop_session_stop_with for this user's processes; children of this shell are
# reaped.
desktop_session_end() {
    local pid
    desktop_session_stop_with "" "$@"
    for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# desktop_session_end_as_root PID...: desktop_session_stop_with for root's processes, through sudo.
desktop_session_end_as_root() {
    desktop_session_stop_with sudo "$@"
}

desktop_session_stop() {
    local work=${1:-} record tunnel helper_dir services
    if [ -n "$work" ]; then
        helper_dir=$(desktop_session_helper_dir "$work")
        services=${desktop_session_root:-$work}/services
    fi
    if [ -n "$work" ] && [ -d "$services" ]; then
        # The helper first, so that it carries out no further request; then every tunnel service, through the
        # wireguard that registered it, which stops it and waits until it is gone.
        if [ -x "$helper_dir/tolmar-helper" ]; then
            desktop_session_as_helper timeout 60 "$helper_dir/tolmar-helper" uninstall >/dev/null 2>&1 || true
        fi
        for record in "$services"/wireguardtunnel\$*/; do
            [ -d "$record" ] || continue
            tunnel=$(basename "$record")
            tunnel=${tunnel#wireguardtunnel\$}
            desktop_session_as_helper timeout 60 "$helper_dir/wireguard" /uninstalltunnelservice "$tunnel" \
                >/dev/null 2>&1 || true
        done
    fi
    desktop_session_end "${desktop_session_pids[@]}"
    desktop_session_pids=()
    if [ -n "$work" ]; then
        if [ -z "$desktop_session_root" ]; then
            # shellcheck disable=SC2046 # one pid per word
            desktop_session_end $(desktop_session_processes "$work")
        else
            # shellcheck disable=SC2046 # one pid per word
            desktop_session_end_as_root $(desktop_session_processes "$work")
            sudo rm -rf "${desktop_session_root:?}"
            desktop_session_root=
        fi
    fi
}
