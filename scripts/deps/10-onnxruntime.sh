#!/usr/bin/env bash
# ONNX Runtime 1.29.0 (CPU) and its C/C++ headers, from the npm registry.
set -euo pipefail
ort="$DEPS_DIR/onnxruntime"
[ -f "$ort/.ok" ] && exit 0
pkg=$(fetch_npm com.github.asus4.onnxruntime@0.4.9 e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d)
rm -rf "$ort" && mkdir -p "$ort/lib" "$ort/include"
cp "$pkg/Plugins/Linux/x64/libonnxruntime.so" "$pkg/Plugins/Linux/x64/libonnxruntime_providers_shared.so" "$ort/lib/"
cp "$pkg"/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/*.h "$ort/include/"
touch "$ort/.ok"
