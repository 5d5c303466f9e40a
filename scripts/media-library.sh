#!/bin/sh
# Writes a media library with known content and DIR/manifest.json:
#   scripts/media-library.sh DIR [TRACKS] [--photos N] [--videos N]
# Needs python3, ffmpeg and ImageMagick's convert.
exec python3 "$(dirname "$0")/media_library.py" "$@"
