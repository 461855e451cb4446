#pragma once
// ONNX Runtime, loaded at run time.
//
// The library is opened on first use from ORT_DYLIB_PATH, or else by the name
// "libonnxruntime.so" through the dynamic loader's search. Version 24 of the C API is
// requested; a missing library, a file that is not one, or a runtime older than that
// gives an error value, never a crash. After a successful load the C++ API of
// <onnxruntime_cxx_api.h> is usable (Ort::InitApi has been called).
//
// Error texts of the loader (the wording every caller shows):
//   "ONNX Runtime is not available on this system: could not load <path>: <loader error>"
//   "ONNX Runtime is not available on this system: <path> has no OrtGetApiBase"
//   "ONNX Runtime is not available on this system: <path> (version <v>) does not provide
//    API version 24"
//   "ONNX Runtime is not available on this system: could not create the environment: <msg>"
//
// The runtime's own usage reporting is off in every process that links this code: the
// official builds (1.30.0 and 1.31.1 checked) send events to their maker's collector and keep
// a device id and an event store under $XDG_CACHE_HOME/Microsoft (else ~/.cache/Microsoft)
// unless ORT_DISABLE_TELEMETRY is set when an environment is created. The variable is set
// to "1" before main() runs, so before the library is loaded, whatever ORT_DYLIB_PATH names
// and whatever the caller's environment said; the environment also gets
// DisableTelemetryEvents. Processes started from here inherit the variable.
#include <onnxruntime_cxx_api.h>

#include <expected>
#include <string>

namespace murmurline::onnx {

inline constexpr std::uint32_t kOrtApiVersion = 24;
inline constexpr const char* kDefaultLibraryName = "libonnxruntime.so";
inline constexpr const char* kNotAvailable = "ONNX Runtime is not available on this system";
inline constexpr const char* kTelemetryOffVariable = "ORT_DISABLE_TELEMETRY";

// An ONNX Runtime failure as a value. `code` is ONNX Runtime's error code (ORT_OK when
// the failure did not come from the runtime's status).
//
// `abnormal` marks a failure of ONNX Runtime itself rather than an error status it
// returned: the library could not be loaded or is too old, the environment could not be
// created, or something other than an Ort::Exception escaped the runtime (std::bad_alloc,
// a foreign exception). Every error status is an error of that model or call, whatever its
// code (ORT_RUNTIME_EXCEPTION and ORT_ENGINE_ERROR included): a missing file, a corrupt
// model, a wrong input name, a kernel that fails its checks. The Parakeet TDT loader clears
// the availability flag on an abnormal failure during session creation.
// `out_of_memory` marks a std::bad_alloc that escaped the runtime (abnormal too).
struct Error {
  std::string message;
  OrtErrorCode code = ORT_OK;
  bool abnormal = false;
  bool out_of_memory = false;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- Availability ---------------------------------------------------------------------

// Whether ONNX work may be attempted: true from process start, false for the rest of the
// process once mark_ort_unavailable() ran. Lock-free; any thread.
bool ort_available();
void mark_ort_unavailable();
// Why runtime() could not load the library: the path tried and the loader's message (after
// "ONNX Runtime is not available on this system: "); empty while no load has failed.
std::string load_failure();

// ---- Loading --------------------------------------------------------------------------

struct LoadedRuntime {
  const OrtApi* api = nullptr;
  std::string version;  // GetVersionString(), e.g. "1.31.1"
  std::string path;     // what was opened
};

// The library path to open: ORT_DYLIB_PATH when set and non-empty, else the default name.
std::string library_path();

// Opens a library and asks it for API version 24, without touching the process-wide
// state (the handle stays open). Used by runtime() and by diagnostics.
Result<LoadedRuntime> open_runtime(const std::string& path);

// The process-wide runtime: loaded once (later callers see the first outcome, success or
// error); on success Ort::InitApi has been called.
Result<const LoadedRuntime*> runtime();

// The one process-wide environment (warning-level logging, the runtime's telemetry off),
// created after runtime(). Every session of the program is made in it.
Result<Ort::Env*> env();

// Sets ORT_DISABLE_TELEMETRY=1 in the process environment unless it already holds exactly
// that. Runs by itself before main(); env() calls it again before creating the environment.
void switch_off_runtime_telemetry();

// ---- Memory ---------------------------------------------------------------------------

// Hands back to the system the runtime library's resident code and read-only data pages
// (clean pages of the file; its written data is left alone). Creating a session runs the
// registration of every kernel and graph rule, which touches most of the library's 35 MiB of
// code once; a run of a loaded model needs a small part of it, which comes back from the file
// on its first use. Returns the bytes of the mappings advised: 0 while the runtime is not
// loaded, or when the kernel cannot page out a range (before Linux 5.4). Any thread; safe
// while sessions run.
std::size_t release_library_pages();

// ---- Error helpers --------------------------------------------------------------------

Error error_from(const Ort::Exception& e);
Error abnormal_error(std::string message);

// Runs f (which may throw) and turns any exception into an Error. f returns T.
template <class F>
auto guarded(F&& f) -> Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const Ort::Exception& e) {
    return std::unexpected(error_from(e));
  } catch (const std::bad_alloc& e) {
    Error out = abnormal_error(e.what());
    out.out_of_memory = true;
    return std::unexpected(std::move(out));
  } catch (const std::exception& e) {
    return std::unexpected(abnormal_error(e.what()));
  } catch (...) {
    return std::unexpected(abnormal_error("unknown exception inside ONNX Runtime"));
  }
}

}  // namespace murmurline::onnx
