#!/bin/sh
# Runs a command against a private Secret Service: its own session bus, a keyring daemon unlocked
# with a throw-away password, and a temporary HOME, so the user's real keyring is never reached.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvanta-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
unset XDG_DATA_HOME XDG_CONFIG_HOME GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
dbus-run-session -- sh -c '
  printf "test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon claims its bus name a moment after it returns; a request before that would have
  # the bus start a second, locked one.
  owner() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      awk "/uint32/ { print \$2 }"
  }
  pid="" tries=0
  while [ -z "$pid" ] && [ "$tries" -lt 200 ]; do
    pid=$(owner)
    [ -n "$pid" ] || sleep 0.05
    tries=$((tries + 1))
  done
  if [ -z "$pid" ]; then
    echo "the keyring daemon did not come up" >&2
    exit 1
  fi
  status=0
  "$@" || status=$?
  # It would outlive the bus otherwise.
  kill "$pid" 2>/dev/null || true
  exit "$status"
' sh "$@"
