#!/usr/bin/env bash
# Sets up a machine, builds the updater and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh plain
store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
build/plain/updater -h -i "$store" || true
