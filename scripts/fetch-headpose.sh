#!/usr/bin/env bash
# Extracts the Pointing'04 head-pose photos into <folder> (outside the repo;
# see bench/calibration/MANIFEST.md) from a bare git copy of the public
# repository that ships them:
#   scripts/fetch-headpose.sh <folder> <G-Project git dir>
# Result, as `zentro_bench headpose <folder>` reads it:
#   <folder>/PersonNN/personNNSII<tilt><pan>.{jpg,txt}  (15 people, 2,790 photos)
# Safe to run again (files are overwritten). A copy that lacks the
# repository's large files outside that folder makes git print "invalid
# object" for them; the photos are extracted all the same.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <folder> <G-Project git dir>" >&2
  exit 2
fi
folder=$1 git_dir=$2
commit=d24992de
mkdir -p "$folder"
git --git-dir="$git_dir" archive "$commit" HPE/Prima_Dataset | tar x -C "$folder" --strip-components=2 \
  --wildcards 'HPE/Prima_Dataset/Person*'
photos=$(find "$folder" -path '*/Person*' -name 'person*.jpg' | wc -l)
echo "head-pose photos in $folder: $photos"
