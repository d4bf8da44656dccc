#!/usr/bin/env bash
# Fetches the real test photos and videos that Debian packages ship, without
# installing the packages: `apt-get download` into a cache, then the files we
# use are unpacked into build/test-media/. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=build/test-media
cache=${XDG_CACHE_HOME:-$HOME/.cache}/zentro/debs
mkdir -p "$dest" "$cache"

# package | path inside the package
files=(
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/astronaut.png"
  "python3-skimage|usr/lib/python3/dist-packages/skimage/data/camera.png"
  "opencv-doc|usr/share/doc/opencv-doc/examples/data/messi5.jpg"
  "opencv-doc|usr/share/doc/opencv-doc/examples/data/basketball1.png"
  "opencv-doc|usr/share/doc/opencv-doc/examples/data/vtest.avi"
  "opencv-doc|usr/share/doc/opencv-doc/examples/data/home.jpg"
  "opencv-doc|usr/share/doc/opencv-doc/examples/data/building.jpg"
  "opencv-doc|usr/share/doc/opencv-doc/examples/data/board.jpg"
  "opencv-doc|usr/share/doc/opencv-doc/examples/data/stuff.jpg"
  "facedetect|usr/share/doc/facedetect/examples/grace_hopper_512x512.jpg"
)

need=()
for entry in "${files[@]}"; do
  [ -s "$dest/$(basename "${entry#*|}")" ] || need+=("${entry%%|*}")
done
[ ${#need[@]} -eq 0 ] && exit 0

for pkg in $(printf '%s\n' "${need[@]}" | sort -u); do
  deb=$(ls "$cache"/"${pkg}"_*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    (cd "$cache" && apt-get download "$pkg" >/dev/null 2>&1) || {
      apt-get update -q >/dev/null 2>&1 || true
      (cd "$cache" && apt-get download "$pkg") || { echo "fetch_test_media: could not download package $pkg" >&2; exit 1; }
    }
    deb=$(ls "$cache"/"${pkg}"_*.deb | head -n 1)
  fi
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp"
  for entry in "${files[@]}"; do
    [ "${entry%%|*}" = "$pkg" ] || continue
    path=${entry#*|}
    [ -f "$tmp/$path" ] || { echo "fetch_test_media: $path missing from package $pkg" >&2; rm -rf "$tmp"; exit 1; }
    cp "$tmp/$path" "$dest/"
  done
  rm -rf "$tmp"
done
