#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs the face
# report on the bundled sample photos.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/zentro --lips samples
