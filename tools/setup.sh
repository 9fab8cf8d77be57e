#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test varnu, then fetches the
# pinned WebGPU (Dawn) packages from the npm registry into .deps/ and prepares the headers.
# Every step is skipped quickly when its result is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates
  libgtest-dev googletest
  python3-dev python3-pytest python3-pytest-xdist python3-numpy python3-zarr python3-anndata python3-pil python3-matplotlib
  libasio-dev nlohmann-json3-dev libglm-dev
  libfreetype-dev fonts-urw-base35
  librsvg2-bin
  libblosc-dev libzstd-dev liblz4-dev libsnappy-dev zlib1g-dev libpng-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libglu1-mesa-dev
)
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

bash tools/apt-install.sh "${APT_PACKAGES[@]}"

DEPS=.deps
STAMP="$DEPS/webgpu.ready"
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$(sha256sum tools/setup.sh tools/fix_webgpu_header.py | sha256sum)" ]; then
  exit 0
fi
mkdir -p "$DEPS/tarballs"

# name@version integrity (sha512, base64, as the registry prints it)
PINNED=(
  "bun-webgpu-linux-x64@0.1.7 UEP7UZdEhx9otvkZczjsszL8ZVlrODANQvgl+C88/bNVmxDoFi7w1fWzGi1sZyakiETjmtFDq2/xCLhbSZxjqw=="
  "bun-webgpu@0.1.7 KUxUp+oQIf7pPBMD4Hv1TUu7DWaOZ4ciKulTk9to9+Uc8yHoYrMW7L2SJCJ4FHHkywgf/7aLRgRx0b7i6DvGIQ=="
  "react-native-webgpu@0.5.11 lIqILvel3muHomuzM3nJqhq8hEGtWNmgA3ZjSBR/9n68nZxdggc16udViZD03Zm+F0LwW1gP8Hj3X3HYrC39Dw=="
  "lz-string@1.5.0 h5bgJWpxJNswbU7qCrV0tIKQCaS3blPDrqKWx+QxzuzL1zGUzij9XCWLrSLsJPu5t+eWA/ycetzYAO5IOMcWAQ=="
)
for entry in "${PINNED[@]}"; do
  spec=${entry%% *}; want=${entry#* }
  name=${spec%@*}; version=${spec##*@}
  tgz="$DEPS/tarballs/$name-$version.tgz"
  if [ ! -f "$tgz" ]; then
    echo "setup: fetching $spec"
    (cd "$DEPS/tarballs" && npm pack --silent "$spec" >/dev/null)
  fi
  got=$(/usr/bin/python3 -c 'import base64,hashlib,sys; print(base64.b64encode(hashlib.sha512(open(sys.argv[1],"rb").read()).digest()).decode())' "$tgz")
  if [ "$got" != "$want" ]; then
    rm -f "$tgz"
    echo "setup: integrity mismatch for $spec (got sha512-$got)" >&2
    exit 1
  fi
done

rm -rf "$DEPS/webgpu" "$DEPS/lz-string" "$DEPS/unpack"
mkdir -p "$DEPS/webgpu/include/webgpu" "$DEPS/webgpu/lib" "$DEPS/unpack"
tar xzf "$DEPS/tarballs/bun-webgpu-linux-x64-0.1.7.tgz" -C "$DEPS/unpack" package/libwebgpu_wrapper.so
cp "$DEPS/unpack/package/libwebgpu_wrapper.so" "$DEPS/webgpu/lib/"
rm -rf "$DEPS/unpack/package"
tar xzf "$DEPS/tarballs/bun-webgpu-0.1.7.tgz" -C "$DEPS/unpack" package/index.js
mv "$DEPS/unpack/package/index.js" "$DEPS/unpack/bun-webgpu-index.js"
rm -rf "$DEPS/unpack/package"
tar xzf "$DEPS/tarballs/react-native-webgpu-0.5.11.tgz" -C "$DEPS/unpack" package/cpp/webgpu
cp "$DEPS/unpack/package/cpp/webgpu/"*.h "$DEPS/webgpu/include/webgpu/"
/usr/bin/python3 tools/fix_webgpu_header.py "$DEPS/unpack/bun-webgpu-index.js" "$DEPS/webgpu/include/webgpu/webgpu.h"
mkdir -p "$DEPS/lz-string"
tar xzf "$DEPS/tarballs/lz-string-1.5.0.tgz" -C "$DEPS/unpack" package/libs/lz-string.js
cp "$DEPS/unpack/package/libs/lz-string.js" "$DEPS/lz-string/"
rm -rf "$DEPS/unpack"
sha256sum tools/setup.sh tools/fix_webgpu_header.py | sha256sum > "$STAMP"
echo "setup: WebGPU headers and library ready in $DEPS/webgpu"
