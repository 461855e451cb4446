find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
include(GoogleTest)

# pkg-config packages become imported targets PkgConfig::<NAME>.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
# Source locations of panics, from the program's debug information (elfutils).
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)

# ONNX Runtime: headers and library come from the cache that scripts/setup fills.
# The program loads the library at run time; only the headers are needed to build.
set(ORT_ROOT "${MURMURLINE_DEPS_DIR}/onnxruntime" CACHE PATH "ONNX Runtime cache")
if(NOT EXISTS "${ORT_ROOT}/include/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime headers not found under ${ORT_ROOT}; run scripts/setup")
endif()
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE "${ORT_ROOT}/include")
target_compile_definitions(onnxruntime_headers INTERFACE ORT_API_MANUAL_INIT)
# The library the tests and benchmarks load (ORT_DYLIB_PATH); another runtime can be tried
# without touching the cache or rebuilding what includes the headers.
set(ORT_LIBRARY "${ORT_ROOT}/lib/libonnxruntime.so" CACHE FILEPATH "ONNX Runtime library for tests")

# Fixtures installed by scripts/setup (outside the repo).
set(MURMUR_FIXTURES_DIR "${MURMURLINE_DEPS_DIR}/fixtures")

# Environment every test runs with.
set(MURMUR_TEST_ENV
  "ORT_DYLIB_PATH=${ORT_LIBRARY}"
  "MURMUR_FIXTURES_DIR=${MURMUR_FIXTURES_DIR}"
  "MURMUR_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "MURMUR_BINARY_DIR=${CMAKE_BINARY_DIR}"
  "MURMURLINE_NO_TELEMETRY=1")
if(MURMURLINE_SANITIZE)
  list(APPEND MURMUR_TEST_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/sanitizers/lsan.supp")
endif()
