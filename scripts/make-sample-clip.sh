#!/usr/bin/env bash
# Writes a camera-like H.264 clip: raw Annex-B, 30 frames per second, an access
# unit delimiter ahead of every access unit, SPS and PPS in band before every IDR
# picture, no B-frames (a camera sends pictures in presentation order), and a
# key frame every GOP seconds.
#
#   make-sample-clip.sh <out.h264> <width> <height> <seconds> <profile> [gop-seconds]
#
# profile: baseline, main or high. gop-seconds: 1 (default) or 2.
# Needs ffmpeg with libx264 (Debian package ffmpeg). The picture is a moving
# test pattern with a little noise, coded at a camera-like bit rate (about
# 4 Mbit/s at 1920x1080, scaled by picture area).
set -euo pipefail

if [ $# -lt 5 ] || [ $# -gt 6 ]; then
  echo "usage: $0 <out.h264> <width> <height> <seconds> <baseline|main|high> [gop-seconds]" >&2
  exit 2
fi
out=$1 width=$2 height=$3 seconds=$4 profile=$5 gop=${6:-1}

case "$profile" in baseline|main|high) ;; *) echo "$0: unknown profile $profile" >&2; exit 2 ;; esac
case "$gop" in 1|2) ;; *) echo "$0: gop-seconds must be 1 or 2" >&2; exit 2 ;; esac
for n in "$width" "$height" "$seconds"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "$0: width, height and seconds must be positive integers" >&2; exit 2; }
done

fps=30
keyint=$((fps * gop))
# About 4 Mbit/s at 1920x1080, scaled by picture area (0.064 bits per pixel).
kbps=$(( (width * height * fps * 64 / 1000 + 999) / 1000 ))
exec ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=${width}x${height}:rate=${fps},noise=alls=8:allf=t" \
  -t "$seconds" -pix_fmt yuv420p \
  -c:v libx264 -profile:v "$profile" -preset veryfast -threads 1 \
  -b:v "${kbps}k" -maxrate "${kbps}k" -bufsize "$((kbps * 2))k" \
  -x264-params "keyint=${keyint}:min-keyint=${keyint}:scenecut=0:bframes=0:repeat-headers=1:aud=1" \
  -bsf:v h264_mp4toannexb -f h264 "$out"
