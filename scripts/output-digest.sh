#!/usr/bin/env bash
# Prints a digest of every output the tool makes on the shared media: the face
# report (with --lips) of the photos and orientation pictures, and the sheets
# and meta.json of every clip. Two builds whose digests match produce the same
# bytes. Usage: scripts/output-digest.sh [zentro binary] [media folder]
set -euo pipefail
tool=${1:-build/zentro}
media=${2:-tests/media}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for folder in photos orientation; do
  "$tool" --lips "$media/$folder" > "$work/$folder.json" 2>/dev/null
  printf '%s  report %s\n' "$(sha256sum < "$work/$folder.json" | cut -c1-64)" "$folder"
done
for clip in "$media"/video/*.mp4; do
  name=$(basename "$clip" .mp4)
  "$tool" --segment "$clip" "$work/$name" > /dev/null 2>&1
  for f in "$work/$name"/*; do
    printf '%s  %s/%s\n' "$(sha256sum < "$f" | cut -c1-64)" "$name" "$(basename "$f")"
  done
done
