#!/usr/bin/env bash
# Installs everything the build, the tests and the page need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libcurl4-openssl-dev libssl-dev ca-certificates openssl
  nlohmann-json3-dev libfmt-dev libidn2-dev libicu-dev libsecret-1-dev libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libbrotli-dev brotli
  gsettings-desktop-schemas libglib2.0-bin dbus dbus-x11 gnome-keyring
  haskell-status-notifier-item-utils
  iproute2 util-linux
  v2ray minisign
  xvfb xauth x11-apps x11-utils libx11-dev libxtst-dev imagemagick
  librsvg2-bin icnsutils lintian
  nodejs chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
