#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and
# quiet when everything is already present; safe to run before every build.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libicu-dev zlib1g-dev libzstd-dev
  libhowardhinnant-date-dev libre2-dev libpcre2-dev libargon2-dev libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl jq chromium openssl strace
  dbus libsystemd-dev xdg-utils
  espeak-ng sox lame webp
  python3 python3-numpy python3-soundfile python3-pytest python3-aiohttp
  libxcb1-dev libx11-dev libxi-dev xvfb x11-utils xdotool
  libatspi2.0-dev at-spi2-core
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev
  libfreetype-dev fonts-dejavu-core fonts-noto-mono fonts-freefont-otf woff2 woff-tools
  libzip-dev
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  mono-mcs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another repository that bundles npm; only ask Debian
# for it when there is no node at all.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Two builds on one machine may install at once: they take turns.
  lock=(); command -v flock >/dev/null 2>&1 && lock=(flock /tmp/korvanel-apt.lock)
  $SUDO "${lock[@]}" apt-get update -qq
  $SUDO "${lock[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Front-end packages: only when the lock file changed since the last install.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
web="$root/apps/web"
if [ -f "$web/package.json" ]; then
  stamp="$web/node_modules/.korvanel-install-stamp"
  lock="$web/package-lock.json"
  if [ ! -f "$stamp" ] || { [ -f "$lock" ] && [ "$lock" -nt "$stamp" ]; } || [ "$web/package.json" -nt "$stamp" ]; then
    echo "installing front-end packages"
    (cd "$web" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi)
    touch "$stamp"
  fi
fi

# The real socket.io servers of the alert-box contract test, from their lock file.
contract="$root/tests/connectors/socketio_contract"
if [ -f "$contract/package-lock.json" ]; then
  stamp="$contract/node_modules/.korvanel-install-stamp"
  if [ ! -f "$stamp" ] || [ "$contract/package-lock.json" -nt "$stamp" ]; then
    echo "installing socket.io contract-test packages"
    (cd "$contract" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
