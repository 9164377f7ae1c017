#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, then the pinned npm peers
# used by the interop tests. Idempotent and quiet when everything is already present.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcli11-dev libicu-dev libpng-dev libfreetype-dev fonts-dejavu-core libjemalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl chromium
)
# Node.js may come from another source that bundles npm; only ask Debian for it when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}) and not root; install them with apt-get" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  log=$(mktemp)
  if ! apt-get update -qq >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: apt-get update failed" >&2
    exit 1
  fi
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: could not install: ${missing[*]}" >&2
    exit 1
  fi
  rm -f "$log"
fi

# npm peers for the interop tests, pinned in package.json / package-lock.json.
if [ -f "$here/package.json" ]; then
  stamp="$here/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$here/package-lock.json" -nt "$stamp" ]; then
    echo "setup: installing npm test peers"
    if ! (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1); then
      echo "setup: npm ci failed" >&2
      exit 1
    fi
    touch "$stamp"
  fi
fi
