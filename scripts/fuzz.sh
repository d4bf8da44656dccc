#!/usr/bin/env bash
# Runs one libFuzzer target for a while:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is a file name of fuzz/ without .cpp (image_header, image_decode,
# tflite_reader, tfjs_reader, json_writer, segment_geometry, preview_inputs,
# tiff_tiles). The target is
# built in the sanitizer build folder (build-san, clang, ASan + UBSan +
# libFuzzer; configured here when missing). Seeds are made afresh each run in
# build-san/fuzz-seeds/TARGET from the test media (tests/media of the
# project, build/test-media) and the model files the build fetched; inputs
# the fuzzer finds are kept in build-san/fuzz-corpus/TARGET for the next run;
# a crashing, leaking or hanging input is written to
# build-san/fuzz-artifacts/TARGET-*. Exit status 0 when the time ran out
# without a finding, non-zero on a finding.
# Environment: ZENTRO_SAN_BUILD (the build folder, default build-san),
# ZENTRO_FUZZ_TIMEOUT (seconds one input may take, default 30),
# ZENTRO_FUZZ_RSS_MB (memory limit, default 2048).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [ ! -f "fuzz/$target.cpp" ]; then
  echo "fuzz: no target $target (fuzz/$target.cpp)" >&2
  exit 2
fi

san=${ZENTRO_SAN_BUILD:-build-san}
if [ ! -f "$san/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZENTRO_SANITIZE=ON -DZENTRO_FUZZ=ON >/dev/null
fi
if [ -z "${ZENTRO_FUZZ_NO_BUILD:-}" ]; then
  cmake --build "$san" --target "fuzz_$target" -j"$(nproc)" >/dev/null
fi

media=tests/media
seeds=$san/fuzz-seeds/$target
corpus=$san/fuzz-corpus/$target
artifacts=$san/fuzz-artifacts
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus" "$artifacts"

# Still images: small files whole, the first 16 KiB of larger ones (the
# header and a first part of the data; decoders give what is there).
imageFiles() {
  find "$media" build/test-media -maxdepth 2 -type f \
    \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' -o -iname '*.webp' -o -iname '*.tif' \
       -o -iname '*.tiff' -o -iname '*.gif' -o -iname '*.bmp' -o -iname '*.heic' -o -iname '*.avif' \) \
    2>/dev/null | sort
}
imageSeeds() {
  local n=0 f
  while IFS= read -r f; do
    n=$((n + 1))
    if [ "$(stat -c %s "$f")" -le 65536 ]; then
      cp "$f" "$seeds/$n-$(basename "$f")"
    else
      head -c 16384 "$f" >"$seeds/$n-head-$(basename "$f")"
    fi
  done < <(imageFiles)
  # A small BMP, TIFF, HEIC and AVIF of a real photo, formats the media lack
  # or hold only large.
  local photo=$media/orientation/hopper.png
  if [ -f "$photo" ] && command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -v error -y -i "$photo" -vf scale=32:32 "$seeds/small.bmp" || true
    # BMPs of every depth our own BMP reader takes (ffmpeg writes no RLE:
    # one hand-made RLE8 and one RLE4 file follow).
    local fmt
    for fmt in bgra rgb565le rgb555le pal8 gray monob rgb4_byte; do
      ffmpeg -v error -y -i "$photo" -vf scale=17:9 -pix_fmt "$fmt" "$seeds/small-$fmt.bmp" || true
    done
  fi
  {
    # 40-byte header, 8x4 pixels, RLE8 (1), 2-entry palette, then the codes.
    printf 'BM\x56\x00\x00\x00\x00\x00\x00\x00\x3e\x00\x00\x00\x28\x00\x00\x00\x08\x00\x00\x00\x04\x00\x00\x00'
    printf '\x01\x00\x08\x00\x01\x00\x00\x00\x18\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00'
    printf '\x00\x00\x00\x00\xff\xff\xff\x00'
    printf '\x04\x01\x00\x03\x00\x01\x01\x00\x00\x00\x00\x02\x02\x01\x03\x01\x00\x00\x08\x00\x00\x01\x00\x00'
  } >"$seeds/rle8.bmp"
  sed 's/\x01\x00\x08\x00\x01/\x01\x00\x04\x00\x02/' "$seeds/rle8.bmp" >"$seeds/rle4.bmp" 2>/dev/null || true
  if [ -f "$photo" ] && command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -v error -y -i "$photo" -vf scale=32:32 -compression_algo raw "$seeds/small.tif" || true
  fi
  if [ -f "$photo" ] && command -v heif-enc >/dev/null 2>&1; then
    heif-enc -q 30 "$photo" -o "$seeds/small.heic" >/dev/null 2>&1 || true
    heif-enc -A -q 30 "$photo" -o "$seeds/small.avif" >/dev/null 2>&1 || true
  fi
}

# Segment geometry: the natural sizes and display rotations of the media
# videos, as the target reads them (8 doubles: width, height, transform a b c
# d, a frame time, a slot count; then the fps text).
geometrySeeds() {
  local n=0 f line
  for f in "$media"/video/*.mp4 build/test-media/*.avi; do
    [ -f "$f" ] || continue
    line=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height:stream_side_data=rotation \
      -of csv=p=0:nk=1 "$f" 2>/dev/null | tr '\n' ',' || true)
    [ -n "$line" ] || continue
    n=$((n + 1))
    python3 - "$line" "$seeds/video-$n" <<'EOF'
import math, struct, sys
parts = [p for p in sys.argv[1].replace('\n', ',').split(',') if p.strip()]
w, h = float(parts[0]), float(parts[1])
rot = float(parts[2]) if len(parts) > 2 else 0.0
r = math.radians(rot)
a, b, c, d = round(math.cos(r)), round(math.sin(r)), round(-math.sin(r)), round(math.cos(r))
with open(sys.argv[2], 'wb') as out:
    out.write(struct.pack('<8d', w, h, a, b, c, d, 1.5, 22.0) + b'15')
EOF
  done
  printf '%s' "" >"$seeds/empty"
}

case $target in
  image_header | image_decode) imageSeeds ;;
  tflite_reader) cp "$san"/models/*.tflite "$seeds"/ ;;
  tfjs_reader)
    cp "$san/models/centernet.json" "$seeds/"
    python3 fuzz/tfjs_seeds.py "$san/models/centernet.json" "$san/models/centernet.bin" "$seeds"
    ;;
  json_writer)
    printf '\x02\x05a\xffz\xc3' >"$seeds/string"
    printf '\x04\x03\x03ke\x80\x01\x00\x00\x00\x00\x00\x00\xf8\x7f\x02\x00\x03\x02\x02\x00\x00' >"$seeds/object"
    ;;
  segment_geometry) geometrySeeds ;;
  preview_inputs)
    # A byte choosing the reader, then a meta.json, a sheet (two size bytes
    # first) or a face report.
    printf '\x00{"v":1,"fps":15,"n":3,"tw":256,"th":144,"cols":8,"rows":14,"sheets":["m000.png"],"w":1920,"h":1080}' \
      >"$seeds/meta"
    printf '\x02[{"file":"a.jpg","faces":[[0.1,0.2,0.3,0.4,-999,12.5,-2],[0,0,1,1,3,4,0.25]]}]' >"$seeds/report"
    if command -v ffmpeg >/dev/null 2>&1; then
      ffmpeg -v error -y -f lavfi -i color=c=white:size=16x8 -frames:v 1 -pix_fmt ya8 "$seeds/sheet.png" &&
        { printf '\x01\x0f\x07'; cat "$seeds/sheet.png"; } >"$seeds/sheet" && rm -f "$seeds/sheet.png" || true
    fi
    ;;
  tiff_tiles)
    # Width, height, orientation, tile and strip codes, then pixel bytes.
    printf '\x24\x14\x01\x00\x03pixels' >"$seeds/upright"
    printf '\x24\x14\x05\x01\x07turned' >"$seeds/turned"
    ;;
esac

# Per-target options: image decoding silences standard error itself, so
# libFuzzer and the sanitizers report on a copy of it (-close_fd_mask=2).
extra=()
case $target in
  image_decode) extra+=(-close_fd_mask=2) ;;
  tfjs_reader) extra+=(-max_len=262144) ;;
  tflite_reader) extra+=(-max_len=1300000) ;;
esac

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
# Leaks inside libraries (not ours) are listed in fuzz/lsan.supp.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(pwd)/fuzz/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$san/fuzz/$target" -max_total_time="$seconds" -timeout="${ZENTRO_FUZZ_TIMEOUT:-30}" \
  -rss_limit_mb="${ZENTRO_FUZZ_RSS_MB:-2048}" -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
  "${extra[@]}" "$@" "$corpus" "$seeds"
