#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need, and
# what the launcher runs: curl for updates and downloads, xdg-open for pages.
# Quick when all are present; refreshes the package lists only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsdl2-dev libvulkan-dev vulkan-tools mesa-vulkan-drivers
  libgl-dev libgl1-mesa-dri libegl-dev libglx-mesa0
  libzstd-dev zstd zlib1g-dev libpng-dev libstb-dev fonts-dejavu-core
  libshaderc-dev glslang-tools glslang-dev spirv-tools
  libimgui-dev libwayland-dev libdrm-dev wayland-protocols
  libsndfile1-dev libflac-dev libmpg123-dev
  sox flac vorbis-tools lame
  libunicorn-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  xvfb xauth vulkan-validationlayers
  clang libclang-rt-14-dev lld iproute2
  coreutils zip python3
  curl xdg-utils
)

# One dpkg-query for the whole list keeps the check well under a second.
installed="$(dpkg-query -W -f='${Status}\t${Package}\n' "${PACKAGES[@]}" 2>/dev/null || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  if ! grep -qxF "install ok installed"$'\t'"$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
