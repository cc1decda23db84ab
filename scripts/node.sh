# shellcheck shell=bash
# Sourced by the scripts that run Node.js. The front end's build (Vite) needs
# Node.js 20.19 or later; Debian 12's own `nodejs` is 18. Where the node on
# PATH is older, install-deps puts Node.js 20 from npm's `node` package into
# ZL_NODE_PREFIX (default /usr/local, so its node is /usr/local/bin/node),
# and every script then puts that bin folder first on PATH.
ZL_NODE_PREFIX="${ZL_NODE_PREFIX:-/usr/local}"

# Whether a node (default: the one on PATH) is 20.19 or later.
zl_node_ok() {
  local v
  v=$("${1:-node}" --version 2>/dev/null) || return 1
  [[ $v =~ ^v([0-9]+)\.([0-9]+)\. ]] || return 1
  local major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
  ((major > 20 || (major == 20 && minor >= 19)))
}

# Puts ZL_NODE_PREFIX/bin first on PATH when the node there will do and the
# one on PATH will not (PATH may name /usr/bin first, or miss /usr/local/bin).
zl_node_path() {
  if ! zl_node_ok && zl_node_ok "$ZL_NODE_PREFIX/bin/node"; then
    export PATH="$ZL_NODE_PREFIX/bin:$PATH"
    hash -r
  fi
}

# Installs Node.js 20 when no node on PATH (nor in ZL_NODE_PREFIX) is 20.19
# or later, as a person would: Debian's npm (which brings Debian's node), then
# `npm install -g node@20`. Says so in one line; silent when there is nothing
# to do. Leaves the new node first on PATH.
zl_node_install() {
  zl_node_path
  zl_node_ok && return 0
  local have sudo=()
  have=$(node --version 2>/dev/null) || have="none"
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "install-deps: Node.js $have is older than 20.19; installing Node.js 20 into $ZL_NODE_PREFIX/bin (npm install -g node@20)"
  if ! command -v npm >/dev/null 2>&1; then
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
    hash -r
  fi
  "${sudo[@]}" npm install -g --prefix "$ZL_NODE_PREFIX" --no-audit --no-fund --loglevel=error node@20 >/dev/null
  zl_node_path
  if ! zl_node_ok; then
    echo "install-deps: $ZL_NODE_PREFIX/bin/node is $("$ZL_NODE_PREFIX/bin/node" --version 2>&1 || true), not 20.19 or later" >&2
    return 1
  fi
}
