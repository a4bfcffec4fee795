#!/usr/bin/env bash
# The session that scripts/run and scripts/e2e set up (scripts/desktop_session.sh) leaves nothing behind when it
# is torn down: not even when the program quit with its tunnel up (the kill switch off), which leaves the tunnel
# service and its process running. Afterwards neither the helper nor the tunnel service is registered under the
# session's service root and no process of the session runs.
#   desktop_session_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
top=$1
build=$2

work=$(mktemp -d)
# shellcheck source=../../../scripts/desktop_session.sh
source "$top/scripts/desktop_session.sh"
trap 'desktop_session_stop "$work"; rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
wait_until() { # wait_until SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

desktop_session_start "$build" "$work" || fail "the session did not start"
[[ $(sc query TolmarHelper) == *RUNNING* ]] || fail "the helper service does not run"

# A tunnel brought up through the helper service, as the program does it (in this user's own folder of the data
# folder); then the program is gone.
data=$PROGRAMDATA/TolmarVPN
mine=$data/$(id -u)
mkdir -p "$data"
mkdir -p -m 0700 "$mine"
nonce=$(date +%s%N)
(
    umask 077
    printf '[Interface]\nPrivateKey = %s\nAddress = 10.64.0.2/32\n\n[Peer]\nPublicKey = %s\nEndpoint = 198.51.100.11:51820\nAllowedIPs = 0.0.0.0/0\n' \
        "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=" "cRHL5yG0VSX0RFznLmwRvhkZqmr1hjTCqRtNkjMkPuQ=" >"$mine/tolmar.conf"
    printf '{"action":"up","nonce":%s}' "$nonce" >"$mine/command.json"
)
wait_until 60 grep -q "\"nonce\":$nonce,\"ok\":true" "$mine/result.json" 2>/dev/null ||
    fail "the helper did not bring the tunnel up: $(cat "$mine/result.json" 2>/dev/null)"
[[ $(sc query 'WireGuardTunnel$tolmar') == *RUNNING* ]] || fail "the tunnel service does not run"
# wireguard runs from the helper's own copy of the configuration.
tunnel_pids=$(pgrep -f -- "/tunnelservice $data/tunnel/tolmar.conf")
[ -n "$tunnel_pids" ] || fail "no tunnel service process"

desktop_session_stop "$work"

for service in 'WireGuardTunnel$tolmar' TolmarHelper; do
    [[ $(sc query "$service" 2>&1) == *"FAILED 1060"* ]] || fail "the service $service is still registered after the teardown"
done
for pid in $tunnel_pids; do
    ! desktop_session_alive "$pid" || fail "the tunnel service process $pid outlived the teardown"
done
left=$(desktop_session_processes "$work")
[ -z "$left" ] || fail "processes of the session left after the teardown: $(echo $left)"
echo "the session's services and processes are gone"
