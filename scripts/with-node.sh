#!/usr/bin/env bash
# Runs a command with the project's Node.js first on PATH (see node-env.sh):
#   scripts/with-node.sh npx vite build
source "$(dirname "${BASH_SOURCE[0]}")/node-env.sh"
exec "$@"
