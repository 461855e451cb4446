#pragma once
// The error of a fetch and of a whole model download: a kind set where the failure is made,
// and the text the user is shown.
#include <string>

namespace murmurline::model_download {

// Why a fetch failed, for the callers that treat some failures apart; `text` is what the user
// is shown.
enum class FetchErrorKind {
  Refused,    // the server answered with a status other than 2xx ("HTTP error {} for {}")
  SizeLimit,  // the file would grow beyond PartialFetchHooks::max_bytes
  Cancelled,  // the cancel flag stopped it ("Download cancelled")
  Other,      // the connection, the disk, a failed check
};
struct FetchError {
  FetchErrorKind kind = FetchErrorKind::Other;
  std::string text;
};

}  // namespace murmurline::model_download
