#!/usr/bin/env bash
# Installs what `make fuzz` needs beyond `make test` (which tools/setup.sh provides): Debian's
# clang 14 and its runtime (libFuzzer and the sanitizers), when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/apt-install.sh clang-14 libclang-rt-14-dev
