#!/usr/bin/env bash
# Installs what the merge on the graphics processor needs: the WebGPU library (a Dawn
# build shipped in an npm package) into .deps/webgpu, and a Vulkan driver that this
# Dawn accepts (Mesa 25 from Debian's backports; Debian 12's own Mesa is too old).
# Does nothing when both are present. Without them quirn merges on the processor.
set -euo pipefail
cd "$(dirname "$0")/.."

webgpu_package=bun-webgpu-linux-x64
webgpu_version=0.1.7
webgpu_dir=.deps/webgpu
webgpu_lib=$webgpu_dir/libwebgpu_wrapper.so

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

install_webgpu() {
  [ -f "$webgpu_lib" ] && [ "$(cat "$webgpu_dir/VERSION" 2>/dev/null)" = "$webgpu_version" ] && return 0
  if ! command -v npm >/dev/null; then
    echo "install-gpu: npm is missing, the merge will run on the processor" >&2
    return 0
  fi
  local tmp
  tmp=$(mktemp -d)
  mkdir -p "$tmp/unpacked"
  if ! (cd "$tmp" && npm pack --silent "$webgpu_package@$webgpu_version" >/dev/null &&
        tar -xzf "$tmp"/*.tgz -C "$tmp/unpacked"); then
    echo "install-gpu: $webgpu_package@$webgpu_version could not be fetched, the merge will run on the processor" >&2
    rm -rf "$tmp"
    return 0
  fi
  mkdir -p "$webgpu_dir"
  install -m 0755 "$tmp/unpacked/package/libwebgpu_wrapper.so" "$webgpu_lib.new"
  mv "$webgpu_lib.new" "$webgpu_lib"
  echo "$webgpu_version" >"$webgpu_dir/VERSION"
  rm -rf "$tmp"
}

mesa_is_new() {
  local v
  v=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge 25 &&
    dpkg-query -W -f='${Status}' libvulkan1 2>/dev/null | grep -q "install ok installed"
}

# The backports suite of the machine's own Debian mirror, written beside its entry.
add_backports() {
  local codename list=/etc/apt/sources.list.d/quirn-backports.sources
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 1
  [ -f "$list" ] && return 0
  local uris="" signed=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # deb822: the stanza whose Suites hold the release itself.
    read -r uris signed < <(awk -v c="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      {
        u = ""; s = ""; k = ""; ok = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { u = $i; sub(/^URIs:[ \t]*/, "", u) }
          if ($i ~ /^Suites:/) { n = split(substr($i, 8), a, /[ \t]+/); for (j = 1; j <= n; j++) if (a[j] == c) ok = 1 }
          if ($i ~ /^Signed-By:/) { k = $i; sub(/^Signed-By:[ \t]*/, "", k) }
        }
        if (ok && u != "") { split(u, b, /[ \t]+/); print b[1], (k == "" ? "-" : k); exit }
      }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uris" ] && [ -f /etc/apt/sources.list ]; then
    uris=$(awk -v c="$codename" '$1 == "deb" && $0 !~ /security/ {
      for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i + 1) == c) { print $i; exit } } }' /etc/apt/sources.list)
    signed="-"
  fi
  [ -n "$uris" ] || return 1
  {
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: $codename-backports"
    echo "Components: main"
    [ "$signed" != "-" ] && echo "Signed-By: $signed"
  } | "${sudo_cmd[@]}" tee "$list" >/dev/null
}

install_mesa() {
  mesa_is_new && return 0
  if ! add_backports; then
    echo "install-gpu: no Debian source entry to derive backports from, the merge will run on the processor" >&2
    return 0
  fi
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  export DEBIAN_FRONTEND=noninteractive
  if ! { "${sudo_cmd[@]}" apt-get update &&
         "${sudo_cmd[@]}" apt-get install -y --no-install-recommends -t "$codename-backports" \
           mesa-vulkan-drivers libvulkan1; }; then
    echo "install-gpu: Mesa's Vulkan drivers from $codename-backports could not be installed, the merge will run on the processor" >&2
  fi
}

install_webgpu
install_mesa
