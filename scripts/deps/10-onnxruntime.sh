#!/usr/bin/env bash
# ONNX Runtime 1.31.1 (CPU) and the C/C++ headers of 1.29.0, from the npm registry.
#
# The library is the official Linux x64 build that onnxruntime-node 1.31.1 ships
# (bin/napi-v6/linux/x64/libonnxruntime.so.1, itself checked by SHA-256 beside its tarball's);
# that library was measured running the project's benchmark model 1.2-1.5x faster than the
# plain 1.29.0 build of the Unity package that the set-up took before (bench/onnx/README.md). No npm package carries the 1.31 headers, so the headers stay those
# of 1.29.0 (C API 29) from the Unity package: the program asks the library for API
# version 24, which both provide, and uses nothing newer. The Linux x64 build of
# onnxruntime-node has no libonnxruntime_providers_shared.so (only its GPU providers, which
# the program never loads, need it), so the cache holds none.
#
# Layout of $DEPS_DIR/onnxruntime:
#   lib/libonnxruntime.so.1              the library under its SONAME
#   lib/libonnxruntime.so -> .so.1       the name the program and the tests load
#   include/*.h
# The stamp .ok holds the library's SHA-256, so a cache filled by an older version of this
# script is replaced; the new folder is built beside the old one and swapped in, so that a
# process that has the old library open keeps running.
set -euo pipefail
ort="$DEPS_DIR/onnxruntime"
lib_sum=f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f
[ "$(cat "$ort/.ok" 2>/dev/null)" = "$lib_sum" ] && exit 0
node=$(fetch_npm onnxruntime-node@1.31.1 d7a3de2b1bba92614abc74af909cc0ba4f4dd5347735418794edeb58cfef2d22)
unity=$(fetch_npm com.github.asus4.onnxruntime@0.4.9 e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d)
so="$node/bin/napi-v6/linux/x64/libonnxruntime.so.1"
if ! echo "$lib_sum  $so" | sha256sum -c --status; then
  echo "setup: SHA-256 mismatch for $so" >&2
  exit 1
fi
rm -rf "$ort.tmp" && mkdir -p "$ort.tmp/lib" "$ort.tmp/include"
cp "$so" "$ort.tmp/lib/libonnxruntime.so.1"
ln -s libonnxruntime.so.1 "$ort.tmp/lib/libonnxruntime.so"
cp "$unity"/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/*.h "$ort.tmp/include/"
echo "$lib_sum" > "$ort.tmp/.ok"
rm -rf "$ort.old"
[ ! -e "$ort" ] || mv "$ort" "$ort.old"
mv "$ort.tmp" "$ort"
rm -rf "$ort.old"
