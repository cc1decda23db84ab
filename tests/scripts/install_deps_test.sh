#!/usr/bin/env bash
# scripts/install-deps.sh and scripts/node.sh against stand-ins for node, npm,
# apt-get, dpkg-query and sudo that write down what they are asked to do and
# touch nothing outside a temporary folder. PATH holds the stand-ins and
# links to the few system tools the scripts use, so the machine's own node
# and npm are out of sight.
#   install_deps_test.sh <source dir>
set -euo pipefail
src=$(cd "${1:?usage: $0 <source dir>}" && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$t/sys"
for tool in bash dirname grep id env cat cp mkdir chmod; do
  ln -s "$(command -v "$tool")" "$t/sys/$tool"
done

# A node that only knows its version.
make_node() { # <dir> <version>
  mkdir -p "$1"
  # shellcheck disable=SC2016 # the stand-in's own $1
  printf '#!/bin/bash\n[[ "$1" == --version ]] && echo %s\n' "$2" >"$1/node"
  chmod +x "$1/node"
}
# npm: `install -g --prefix P ... node@20` leaves a node of NEW_NODE in P/bin.
make_npm() { # <dir>
  mkdir -p "$1"
  cat >"$1/npm" <<'EOF'
#!/bin/bash
echo "npm $*" >>"$ZL_TEST_LOG"
prefix=""
while (($#)); do
  case "$1" in --prefix) prefix=$2; shift ;; node@20) want=1 ;; esac
  shift
done
if [[ -n "${want:-}" && -n "$prefix" ]]; then
  mkdir -p "$prefix/bin"
  printf '#!/bin/bash\n[[ "$1" == --version ]] && echo %s\n' "$NEW_NODE" >"$prefix/bin/node"
  chmod +x "$prefix/bin/node"
fi
EOF
  chmod +x "$1/npm"
}

# One fresh machine per case: $t/<case>/{bin,debian,prefix}; debian/ stands
# for /usr/bin (Debian's npm brings Debian's node 18 there), prefix/ for
# /usr/local. MISSING names the Debian packages dpkg-query calls absent.
setup() { # <case>
  c="$t/$1"
  mkdir -p "$c/bin" "$c/debian" "$c/prefix"
  : >"$c/log"
  cat >"$c/bin/dpkg-query" <<'EOF'
#!/bin/bash
for p in $MISSING; do [[ "${!#}" == "$p" ]] && exit 1; done
printf 'install ok installed'
EOF
  cat >"$c/bin/apt-get" <<EOF
#!/bin/bash
echo "apt-get \$*" >>"\$ZL_TEST_LOG"
if [[ "\$1" == install && " \$* " == *" npm "* ]]; then
  printf '#!/bin/bash\n[[ "\$1" == --version ]] && echo v18.19.0\n' >"$c/debian/node"
  chmod +x "$c/debian/node"
  cp "$c/bin/npm-debian" "$c/debian/npm"
fi
EOF
  printf '#!/bin/bash\nexec "$@"\n' >"$c/bin/sudo"
  make_npm "$c/npm-stub"
  mv "$c/npm-stub/npm" "$c/bin/npm-debian"
  chmod +x "$c/bin/"*
}
# Runs install-deps.sh in the case's machine, with its own PATH head.
run() { # <path head> [VAR=value...]
  local head=$1
  shift
  env -i HOME="$t" PATH="$head:$c/debian:$t/sys" ZL_TEST_LOG="$c/log" ZL_NODE_PREFIX="$c/prefix" \
    NEW_NODE=v20.20.0 MISSING="" "$@" bash "$src/scripts/install-deps.sh" >"$c/out" 2>&1
}
# The front end's script, as the same make run starts it next (its npm
# stand-in runs nothing): it finds a node that will do.
frontend_runs() { # <path head>
  env -i HOME="$t" PATH="$1:$c/debian:$t/sys" ZL_TEST_LOG="$c/log" ZL_NODE_PREFIX="$c/prefix" \
    bash "$src/scripts/frontend.sh" test >"$c/frontend" 2>&1 || fail "$(basename "$c"): $(cat "$c/frontend")"
}
expect_out() { # <case> <expected output>
  [[ "$(cat "$c/out")" == "$2" ]] || fail "$1: output was:"$'\n'"$(cat "$c/out")"
}
expect_log() { # <case> <expected log>
  [[ "$(cat "$c/log")" == "$2" ]] || fail "$1: ran:"$'\n'"$(cat "$c/log")"
}

# Which versions will do.
for row in v20.19.0:ok v20.20.2:ok v21.0.0:ok v100.1.0:ok v20.18.3:old v20.9.0:old v18.19.0:old v8.0.0:old \
  garbage:old; do
  v=${row%%:*} want=${row##*:}
  make_node "$t/versions/$v" "$v"
  got=old
  PATH="$t/sys" bash -c "source '$src/scripts/node.sh'; zl_node_ok '$t/versions/$v/node'" && got=ok
  [[ $got == "$want" ]] || fail "zl_node_ok $v: $got, expected $want"
done
PATH="$t/sys" bash -c "source '$src/scripts/node.sh'; zl_node_ok '$t/none/node'" && fail "zl_node_ok: a missing node will do"

# A node that will do: nothing to install, one line as before.
setup good
make_node "$c/debian" v20.20.2
make_npm "$c/debian"
run "$c/bin"
expect_out good "install-deps: all packages present"
expect_log good ""

# An older node first on PATH, with its npm: Node.js 20 from npm, said in
# one line, and the new node is the one the rest of the run uses.
setup older
make_node "$c/old" v18.19.0
make_npm "$c/old"
run "$c/old:$c/bin"
expect_out older "install-deps: all packages present
install-deps: Node.js v18.19.0 is older than 20.19; installing Node.js 20 into $c/prefix/bin (npm install -g node@20)"
expect_log older "npm install -g --prefix $c/prefix --no-audit --no-fund --loglevel=error node@20"
frontend_runs "$c/old:$c/bin"
# Again: nothing to do, nothing said.
: >"$c/log"
run "$c/old:$c/bin"
expect_out "older, again" "install-deps: all packages present"
expect_log "older, again" ""

# No node at all: Debian's nodejs and npm first (Debian's node is 18), then
# Node.js 20 from npm.
setup none
run "$c/bin" MISSING="nodejs npm"
expect_out none "install-deps: installing nodejs npm
install-deps: Node.js v18.19.0 is older than 20.19; installing Node.js 20 into $c/prefix/bin (npm install -g node@20)"
expect_log none "apt-get update -q
apt-get install -y -q --no-install-recommends nodejs npm
npm install -g --prefix $c/prefix --no-audit --no-fund --loglevel=error node@20"
frontend_runs "$c/bin"

# A node from elsewhere without npm: Debian's npm, then Node.js 20.
setup no-npm
make_node "$c/old" v18.19.0
run "$c/old:$c/bin"
expect_out no-npm "install-deps: all packages present
install-deps: Node.js v18.19.0 is older than 20.19; installing Node.js 20 into $c/prefix/bin (npm install -g node@20)"
expect_log no-npm "apt-get update -qq
apt-get install -y -qq --no-install-recommends npm
npm install -g --prefix $c/prefix --no-audit --no-fund --loglevel=error node@20"

# The plain run leaves clang and lld out: a machine without them has all it
# needs for `make run` and `make test`. Asked for the sanitizer builds, only
# those come, and node is none of their business (an old one stays).
setup sanitizers
make_node "$c/old" v18.19.0
make_npm "$c/old"
run "$c/old:$c/bin" MISSING="clang-19 lld-19 cmake"
expect_out "plain, clang missing" "install-deps: installing cmake
install-deps: Node.js v18.19.0 is older than 20.19; installing Node.js 20 into $c/prefix/bin (npm install -g node@20)"
: >"$c/log"
env -i HOME="$t" PATH="$c/old:$c/bin:$c/debian:$t/sys" ZL_TEST_LOG="$c/log" ZL_NODE_PREFIX="$c/prefix" \
  MISSING="clang-19 lld-19 cmake" bash "$src/scripts/install-deps.sh" sanitizers >"$c/out" 2>&1 ||
  fail "sanitizers: exit $?"
expect_out sanitizers "install-deps: installing clang-19 lld-19"
expect_log sanitizers "apt-get update -q
apt-get install -y -q --no-install-recommends clang-19 lld-19"
if env -i PATH="$c/bin:$t/sys" bash "$src/scripts/install-deps.sh" everything >"$c/out" 2>&1; then
  fail "an unknown group was taken"
fi
grep -q "usage: scripts/install-deps.sh \[sanitizers\]" "$c/out" || fail "unknown group: $(cat "$c/out")"

# npm leaves a node that still will not do: the run fails and says why.
setup still-old
make_node "$c/old" v18.19.0
make_npm "$c/old"
if run "$c/old:$c/bin" NEW_NODE=v20.5.0; then fail "still-old: install-deps succeeded"; fi
grep -q "is v20.5.0, not 20.19 or later" "$c/out" || fail "still-old: output was:"$'\n'"$(cat "$c/out")"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "install-deps: all cases pass"
