# Sourced by the build and test scripts: puts the project's own Node.js
# (.tools/node, which scripts/install-deps.sh installs when the system's is
# older than 20.19) first on PATH, so every page build and test runs on it.
# npm's notice of a newer npm of its own is turned off for the project's npm
# calls: it is not something the build or the tests can act on.
export NPM_CONFIG_UPDATE_NOTIFIER=false
_zoduraz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -x "$_zoduraz_root/.tools/node/bin/node" ]; then
  case ":$PATH:" in
    *":$_zoduraz_root/.tools/node/bin:"*) ;;
    *) export PATH="$_zoduraz_root/.tools/node/bin:$PATH" ;;
  esac
fi
unset _zoduraz_root
