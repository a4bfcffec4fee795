# Shared by scripts/run, scripts/e2e and scripts/bench-desktop (sourced, not run): lays out the desktop program
# with the helper beside it in a private folder, starts the local stand-ins of the two services, points the
# program at a private data folder and service root, and installs the helper service.
#
#   desktop_session_start BUILD_DIR WORK_DIR   sets APP (the program), DEV_PID, and exports the environment
#   desktop_session_stop                       ends what desktop_session_start started (by pid)

desktop_session_pids=()

desktop_session_start() {
    local build=$1 work=$2
    mkdir -p "$work/app/resources" "$work/programdata" "$work/services"
    chmod 700 "$work/services"
    # The program's folder holds the program and, in its resources folder, the helper and its wireguard.
    cp "$build/desktop/src/lib/tolmarvpn-desktop" "$work/app/"
    cp "$build/helper-bin/tolmar-helper" "$build/helper-bin/wireguard" "$work/app/resources/"
    APP=$work/app/tolmarvpn-desktop

    export PROGRAMDATA=$work/programdata
    export TOLMAR_SERVICE_ROOT=$work/services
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
    for i in $(seq 100); do
        grep -q 'accounts=' "$work/dev-services.out" 2>/dev/null && break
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
    if ! "$work/app/resources/tolmar-helper" install >"$work/helper-install.log" 2>&1; then
        echo "the helper service did not install:" >&2
        cat "$work/helper-install.log" >&2
        return 1
    fi
}

desktop_session_stop() {
    local work=${1:-}
    if [ -n "$work" ] && [ -x "$work/app/resources/tolmar-helper" ]; then
        "$work/app/resources/tolmar-helper" uninstall >/dev/null 2>&1 || true
    fi
    local pid
    for pid in "${desktop_session_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${desktop_session_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    desktop_session_pids=()
}
