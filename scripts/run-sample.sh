#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the tool and the
# modules it loads (the tests and benches are scripts/test.sh's), and runs the
# face report on the bundled sample photos.
set -euo pipefail
cd "$(dirname "$0")/.."
# Build output goes to standard error, so standard output holds the report alone.
scripts/setup.sh zentro zentro_video zentro_heif >&2
exec build/zentro --lips samples
