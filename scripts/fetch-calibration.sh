#!/usr/bin/env bash
# Extracts the person-segmentation calibration sets into <folder> (outside the
# repo: their licences do not allow copying them into it) from bare git copies
# of their two public repositories:
#   scripts/fetch-calibration.sh <folder> <EOR-VOS git dir> <Human-Segmentation-Dataset git dir>
# Result, as `zentro_bench calibration <folder>` reads it:
#   <folder>/DAVIS/JPEGImages/480p/{breakdance,dance-twirl,parkour}/*.jpg  (274 frames)
#   <folder>/DAVIS/Annotations/480p/{same}/*.png                         (palette masks)
#   <folder>/photos/Training_Images/N.jpg, <folder>/photos/Ground_Truth/N.png (290 photos)
# and installs opencv-doc (as root) when its stills for the composites are
# missing. See bench/calibration/MANIFEST.md. Safe to run again (files are
# overwritten).
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <folder> <EOR-VOS git dir> <Human-Segmentation-Dataset git dir>" >&2
  exit 2
fi
folder=$1 clips_git=$2 photos_git=$3
mkdir -p "$folder/photos"

paths=()
for clip in breakdance dance-twirl parkour; do
  paths+=("DAVIS/JPEGImages/480p/$clip" "DAVIS/Annotations/480p/$clip")
done
git --git-dir="$clips_git" archive HEAD "${paths[@]}" | tar x -C "$folder"
git --git-dir="$photos_git" archive HEAD Training_Images Ground_Truth | tar x -C "$folder/photos" \
  --exclude=.DS_Store

# The composites are pasted over opencv-doc's person-free stills (bench
# only: the tool does not need the package).
stills=/usr/share/doc/opencv-doc/examples/data
if [ ! -s "$stills/building.jpg" ] || [ ! -s "$stills/home.jpg" ] || [ ! -s "$stills/board.jpg" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends opencv-doc ||
      { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends opencv-doc; }
  else
    echo "fetch-calibration: install opencv-doc (as root) for the composites' stills in $stills" >&2
  fi
fi

frames=$(find "$folder/DAVIS/JPEGImages/480p" -name '*.jpg' | wc -l)
photos=$(find "$folder/photos/Training_Images" -name '*.jpg' | wc -l)
echo "calibration data in $folder: $frames clip frames, $photos photos"
