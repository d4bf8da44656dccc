#!/usr/bin/env bash
# cmake --install into temporary places: zentro_reader must land where the
# interpreter of the prefix imports it from, with no PYTHONPATH.
# - The interpreter's own prefix (/usr) and, on Debian, <prefix>/local
#   (/usr/local), installed under a DESTDIR: the folder must be on the
#   interpreter's own module path, and the module imports from there.
# - Another prefix: a venv made there; its interpreter imports the module.
# The man pages are installed and render. Environment: ZENTRO_BUILD_DIR,
# ZENTRO_PYTHON.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zentro-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

install() {  # install ROOT-OR-EMPTY PREFIX
  DESTDIR=$1 cmake --install "$ZENTRO_BUILD_DIR" --prefix "$2" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --prefix $2"; }
}
# The one zentro_reader.py under a folder, as a path relative to it.
readerUnder() {
  local found
  found=$(cd "$1" && find . -name zentro_reader.py)
  [ -n "$found" ] && [ "$(wc -l <<<"$found")" = 1 ] || fail "not one zentro_reader.py under $1: $found"
  printf '%s' "${found#.}"
}
# Imports zentro_reader with a python and the environment given; it must come from under the folder.
importsFrom() {  # importsFrom FOLDER COMMAND...
  local folder=$1
  shift
  "$@" -c 'import sys, zentro_reader
assert zentro_reader.__file__.startswith(sys.argv[1] + "/"), zentro_reader.__file__' "$folder" ||
    fail "zentro_reader does not import from $folder with $*"
}

own=$("$ZENTRO_PYTHON" -c 'import sys; print(sys.base_prefix)')
prefixes=("$own")
"$ZENTRO_PYTHON" -c 'import sys, sysconfig; sys.exit("posix_local" not in sysconfig.get_scheme_names())' &&
  prefixes+=("$own/local")
for prefix in "${prefixes[@]}"; do
  root=$work/root$((${#prefix}))
  install "$root" "$prefix"
  file=$(readerUnder "$root$prefix")
  dir=$prefix${file%/zentro_reader.py}
  "$ZENTRO_PYTHON" -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$dir" ||
    fail "--prefix $prefix put zentro_reader into $dir, which $ZENTRO_PYTHON does not read"
  # The same folder under the DESTDIR, standing in for the real one.
  importsFrom "$root" env PYTHONPATH="$root$dir" "$ZENTRO_PYTHON"
  echo "--prefix $prefix: $dir"
done

# A venv sharing the system's packages (numpy, Pillow): an interpreter whose
# prefix is the one installed to.
venv=$work/venv
"$ZENTRO_PYTHON" -m venv --without-pip --system-site-packages "$venv" || fail "python3 -m venv"
install "" "$venv"
importsFrom "$venv" env -u PYTHONPATH "$venv/bin/python"
echo "--prefix <venv>: $(readerUnder "$venv")"

for page in zentro zentro-preview zentro-batch; do
  [ -f "$venv/share/man/man1/$page.1" ] || fail "man page $page.1 not installed"
  if command -v man >/dev/null; then
    MANWIDTH=80 man -l "$venv/share/man/man1/$page.1" 2>/dev/null | grep -q "^NAME" || fail "man page $page.1 does not render"
  fi
done
echo "ok: zentro_reader imports from every prefix it was installed to"
