#!/usr/bin/env bash
# Builds the .deb with cpack, unpacks it into a temporary root (dpkg -x) and
# runs the installed tool on a real photo and a real clip: its output must be
# byte-identical to the build tree's tool. Checks the package's dependencies
# came from the shared libraries and that the man pages and the Python reader
# are in it and work. Environment: ZENTRO_BIN, ZENTRO_SOURCE_DIR,
# ZENTRO_BUILD_DIR, ZENTRO_PYTHON. Missing media or tools skip (exit 77)
# except under CI=true.
set -euo pipefail

skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL (missing under CI): $*" >&2; exit 1; fi
  echo "SKIP: $*" >&2
  exit 77
}
fail() { echo "FAIL: $*" >&2; exit 1; }

media=$ZENTRO_SOURCE_DIR/tests/media
photo=$media/photos/two_people.jpg
clip=$media/video/squats_phone_portrait_displaymatrix-90.mp4
[ -f "$photo" ] && [ -f "$clip" ] || skip "test media ($media)"
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || skip "$tool"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zentro-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$ZENTRO_BUILD_DIR/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
debs=("$work"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"

# shlibdeps: the libraries the tool links show up as package dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libavcodec libavformat libpng16-16 libxnnpack0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
done

dpkg -x "$deb" "$work/root"
installed=$work/root/usr/bin/zentro
for f in usr/bin/zentro usr/bin/zentro-batch usr/share/man/man1/zentro.1 \
         usr/share/man/man1/zentro-preview.1 usr/share/man/man1/zentro-batch.1 \
         usr/lib/python3/dist-packages/zentro_reader.py usr/share/doc/zentro/formats.md; do
  [ -f "$work/root/$f" ] || fail "missing from the package: /$f"
done
# The modules the tool loads for videos and HEIF files, in <libdir>/zentro.
for module in libzentro-video.so libzentro-heif.so; do
  [ -n "$(find "$work/root/usr/lib" -path "*/zentro/$module")" ] || fail "missing from the package: $module"
done

# Face report and segment mode: the installed tool gives the build tree's bytes.
"$ZENTRO_BIN" --lips "$photo" >"$work/report.built.json"
"$installed" --lips "$photo" >"$work/report.installed.json"
cmp "$work/report.built.json" "$work/report.installed.json" || fail "face reports differ"
grep -q '"faces":\[\[' "$work/report.installed.json" || fail "no face in the report of $photo"

"$ZENTRO_BIN" --segment "$clip" "$work/built" >"$work/meta.built" 2>/dev/null
"$installed" --segment "$clip" "$work/installed" >"$work/meta.installed" 2>/dev/null
cmp "$work/meta.built" "$work/meta.installed" || fail "meta.json differs"
diff -r "$work/built" "$work/installed" >&2 || fail "segment folders differ"
ls "$work/installed"/m000.png >/dev/null || fail "no sheet written"

# The installed reader reads the installed tool's output.
n=$(PYTHONPATH=$work/root/usr/lib/python3/dist-packages "$ZENTRO_PYTHON" -c '
import sys, zentro_reader
m = zentro_reader.open_masks(sys.argv[1])
assert zentro_reader.__file__.startswith(sys.argv[2]), zentro_reader.__file__
assert sum(1 for _ in m) == m.n and m.at(1.0).shape == (m.th, m.tw)
print(m.n)' "$work/installed" "$work/root")
grep -q "\"n\":$n," "$work/meta.installed" || fail "the reader counts $n slots"

if command -v man >/dev/null; then
  MANWIDTH=80 man -l "$work/root/usr/share/man/man1/zentro.1" 2>&1 | grep -q 'segment' || fail "man page"
fi
echo "ok: the installed tool, reader and man page work; outputs equal the build tree's"
