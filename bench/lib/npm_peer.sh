# Sourced by the bench/compare_* scripts: finds or installs an npm peer package set.
#   npm_peer <dir> <package to probe> <npm packages...>
# Prints the node_modules folder that holds <package to probe>. When <dir>/node_modules
# lacks it, installs the packages there from the npm registry first (a fresh machine
# needs nothing else). A folder given in $NPM_PEER_MODULES (a node_modules folder that
# already holds the package) is used as it is, with no install.
npm_peer() {
  local dir=$1 probe=$2; shift 2
  if [ -n "${NPM_PEER_MODULES:-}" ] && [ -d "$NPM_PEER_MODULES/$probe" ]; then
    (cd "$NPM_PEER_MODULES" && pwd)
    return
  fi
  if [ ! -d "$dir/node_modules/$probe" ]; then
    mkdir -p "$dir"
    (cd "$dir" &&
     { [ -f package.json ] || echo '{"name":"bench-peer","private":true,"type":"module"}' >package.json; } &&
     npm install --no-audit --no-fund "$@" >/dev/null) || { echo "npm install of $* failed" >&2; return 1; }
  fi
  (cd "$dir/node_modules" && pwd)
}
