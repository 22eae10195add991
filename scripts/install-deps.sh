#!/usr/bin/env bash
# Installs every Debian package that building, testing and running quirn need.
# Does nothing when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libfmt-dev libcli11-dev libicu-dev
  libraw-dev libraw-bin
  libtbb-dev libfftw3-dev
  libturbojpeg0-dev libjpeg-dev libpng-dev zlib1g-dev
  console-setup-linux
  libgtest-dev libgmock-dev libbenchmark-dev libopencv-dev
  libimage-exiftool-perl libtiff-tools rawtherapee
  plasma-workspace-wallpapers mate-backgrounds libjxl-testdata
  golang-github-rwcarlsen-goexif-dev golang-golang-x-image-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The graphics processor's part: the WebGPU library and a Vulkan driver it accepts.
bash "$(dirname "$0")/install-gpu.sh"
