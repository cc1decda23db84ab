#!/usr/bin/env bash
# Installs, builds or tests the web front end, redoing only what is stale.
#   scripts/frontend.sh          install if needed, build if needed
#   scripts/frontend.sh build    same
#   scripts/frontend.sh test     install if needed, run the unit tests
set -euo pipefail
cd "$(dirname "$0")/../frontend"

say() { echo "frontend: $*"; }

mode="${1:-build}"
case "$mode" in
  build | test) ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

# shellcheck source=scripts/node.sh
source ../scripts/node.sh
zl_node_path
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "frontend: node and npm are required (run scripts/install-deps.sh)" >&2
  exit 1
fi
# Vite needs Node 20.19 or later; fail with a clear line rather than a stack.
if ! zl_node_ok; then
  echo "frontend: Node $(node --version) is too old; 20.19 or later is needed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [[ ! -d node_modules || ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  say "installing packages (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
else
  say "packages up to date"
fi

if [[ "$mode" == test ]]; then
  say "running unit tests"
  exec npm test --silent
fi

inputs=(src index.html vite.config.ts package.json package-lock.json tsconfig.json)
if [[ ! -f dist/.stamp ]] || [[ -n "$(find "${inputs[@]}" -newer dist/.stamp -print -quit 2>/dev/null)" ]]; then
  say "building dist/"
  npm run build --silent
else
  say "dist/ up to date"
fi
