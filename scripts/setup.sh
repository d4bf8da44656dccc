#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benches need
# (clang, its sanitizer and libFuzzer runtimes and llvm-symbolizer for the
# sanitizer build of scripts/test.sh; clang-format and clang-tidy for the
# layout of .clang-format and scripts/unify-casts.sh; numpy and Pillow for
# the Python reader; dpkg-dev for the .deb; GNU Parallel, rsync and an sshd for
# the batch test; file for cpack's DEB generator), then configures and builds
# into build/: the targets named as arguments, or everything without any
# (scripts/run-sample.sh builds only the tool and its modules). Safe to run
# again: installed packages are skipped and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-calib3d-dev
  libopencv-imgcodecs-dev  # tests and benches only: fixtures and the comparison with the direct decoders
  libheif-dev libheif-examples libwebp-dev libgif-dev libpng-dev zlib1g-dev libutf8proc-dev
  libjpeg62-turbo-dev libtiff-dev libjpeg-turbo-progs
  libxnnpack-dev libpthreadpool-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libgtest-dev nlohmann-json3-dev
  libopenblas-dev  # the budget bench's sgemm rate
  clang libclang-rt-14-dev llvm clang-format clang-tidy
  python3 python3-numpy python3-pil
  dpkg-dev file parallel rsync openssh-client openssh-server
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The batch test starts its own sshd on 127.0.0.1; installing
  # openssh-server must not start the system's daemon on port 22. A
  # policy-rc.d that refuses every start keeps package scripts from starting
  # services while we install (only when none is there already).
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -q || { echo "setup: apt-get update failed" >&2; exit 1; }
  if ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    # Retry one by one so the failing package is named.
    for p in "${missing[@]}"; do
      apt-get install -y -q --no-install-recommends "$p" || { echo "setup: could not install package $p" >&2; exit 1; }
    done
  fi
fi

# Model fetching needs npm at build time. Debian's npm conflicts with a Node.js
# that came from elsewhere, so install it only when none is on the PATH.
if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -q --no-install-recommends npm || { echo "setup: could not install package npm" >&2; exit 1; }
fi

# ZENTRO_WERROR=ON (scripts/test.sh sets it) makes every compiler warning in
# the project's own code an error, in a new build folder or an existing one.
configure=()
[ -n "${ZENTRO_WERROR:-}" ] && configure+=(-DZENTRO_WERROR="$ZENTRO_WERROR")
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}"
elif [ ${#configure[@]} -gt 0 ]; then
  cmake -S . -B build "${configure[@]}"
fi
targets=()
[ $# -eq 0 ] || targets=(--target "$@")
cmake --build build -j"$(nproc)" "${targets[@]}"
