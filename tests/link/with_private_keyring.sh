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
  "$@"
' sh "$@"
