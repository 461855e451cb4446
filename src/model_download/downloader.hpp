#pragma once
// Fetching one file of a model download: resume through "<file>.partial", progress events,
// cancellation, and the checks that keep a bad body from ever taking the file's final name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "model_download/fetch_error.hpp"
#include "model_download/http_client.hpp"

namespace murmurline::model_download {

// Progress lines of downloads go to the transcription debug log.
void debug_line(const std::string& line);
using DebugSink = std::function<void(const std::string&)>;
void set_debug_sink(DebugSink sink);  // the transcription module installs its ring; nullptr resets

std::filesystem::path partial_path_for(const std::filesystem::path& destination);
// The validator (ETag or Last-Modified) of the answer a partial file was started from, kept
// beside it ("<file>.partial.validator") so that a later resume can send it as "If-Range".
std::filesystem::path validator_path_for(const std::filesystem::path& partial);
// Removes a partial file together with its validator.
void remove_partial(const std::filesystem::path& partial);
// Renames a finished partial file to its destination and drops its validator.
std::expected<void, std::string> finish_partial(const std::filesystem::path& partial,
                                                const std::filesystem::path& destination);
// Size of a file, nullopt when it can't be queried.
std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path);

// ---- The transfer shared by every downloader ----------------------------------------------

struct PartialFetchHooks {
  // The answer was accepted and its body is about to stream into the partial file.
  // `resumed` bytes of the partial file were kept (0 when the file starts over);
  // `expected_total` is the final length the response announced.
  std::function<void(const ResponseHead& head, std::uint64_t resumed,
                     std::optional<std::uint64_t> expected_total)>
      on_start;
  std::function<void(std::size_t bytes)> on_chunk;  // after each written chunk
  // The file may not grow beyond this many bytes (an announced length above it is refused
  // before the body); the error is then of kind SizeLimit, its text starts with kSizeLimitError.
  std::optional<std::uint64_t> max_bytes;
};

inline constexpr const char* kSizeLimitError = "File exceeds the size limit";

enum class FetchOutcome { Complete, Cancelled };

struct FetchResult {
  FetchOutcome outcome = FetchOutcome::Complete;
  std::uint64_t size = 0;                 // length of the finished partial file
  std::optional<std::string> sha256_hex;  // of the whole file, when asked for
  // What the hub announced for the file on the answer that served it (announced_sha256).
  std::optional<std::string> announced_sha256;
  std::optional<std::uint64_t> announced_size;
};

// The SHA-256 the hub announces for a file stored with large-file storage: its
// "X-Linked-Etag" (sent on the hub's own answer, also when that redirects to the file
// store), else the "ETag" of an answer that was not redirected. Only a 64-digit hex value
// counts: the ETag of a small file is a git object id, not a SHA-256. Lower case.
std::optional<std::string> announced_sha256(const ResponseHead& head);
// The validator a resume sends as "If-Range": a strong ETag, else Last-Modified.
std::optional<std::string> resume_validator(const ResponseHead& head);

// Streams `url` into `partial`, resuming from `offset` bytes already in it.
//  - only a 2xx answer is written; any other status is a Refused error, "HTTP error {} for {}";
//  - a 206 must start at `offset`, else the file starts over; a 200 starts it over;
//  - a 416 to a range request means the partial file is complete when the announced total
//    equals `offset`, and otherwise starts it over;
//  - the finished length must equal the announced one, else the partial file is kept and
//    the call fails;
//  - a resume sends "If-Range" with the validator of the answer the partial file started
//    from, so a file that changed on the server in between starts over instead of being
//    spliced from two versions;
//  - the cancel flag is honoured between chunks and while the connection is silent.
// The partial file is fsynced and left in place; renaming it is the caller's.
std::expected<FetchResult, FetchError> fetch_to_partial(HttpClient& client, const std::string& url,
                                                        const std::filesystem::path& partial,
                                                        std::uint64_t offset, bool want_sha256,
                                                        const PartialFetchHooks& hooks);

// ---- One file of a multi-file download ------------------------------------------------------

// How a fetched file is checked before it takes its final name. Every file is checked against
// the SHA-256 and size the hub announces for it (on the answer that served it, else in its
// listing of the repository), unless this build pins its digest; a file the hub announces
// nothing for is checked for its length only, and the log says so.
struct FileVerification {
  std::optional<std::string> sha256_hex;  // pinned: wins over what the hub announces
  // What the hub's listing of the repository says of the file.
  struct Listed {
    std::optional<std::string> sha256_hex;  // its large-file SHA-256
    std::optional<std::uint64_t> size;
  };
  // Asked when the answer itself announced no digest.
  std::function<std::optional<Listed>()> listed;
  std::function<void()> before_verify;  // each file fetched now, before the check
  // The error text of a digest mismatch (the partial file has been removed by then); the
  // default names the file, both digests and what happened to the file.
  std::function<std::string(const std::string& expected, const std::string& got)> mismatch_error;
  std::optional<std::uint64_t> max_bytes;  // as PartialFetchHooks::max_bytes
};

// The hub's listing of a repository's files, "GET
// {hub}/api/models/{repo}/tree/main?recursive=true", read once, on the first question. A listing
// that cannot be had lists nothing.
class HubListing {
 public:
  HubListing(HttpClient& client, std::string repo_id)
      : client_(client), repo_id_(std::move(repo_id)) {}
  std::optional<FileVerification::Listed> find(const std::string& path);
  // For FileVerification::listed; the listing must outlive it.
  std::function<std::optional<FileVerification::Listed>()> of(std::string path) {
    return [this, path = std::move(path)] { return find(path); };
  }

 private:
  HttpClient& client_;
  std::string repo_id_;
  std::optional<std::map<std::string, FileVerification::Listed>> files_;
};

// The one way a file is fetched and checked: streams `url` into `partial` (resuming from
// `offset`, hashing as it goes) and then applies verify_fetched. A cancelled fetch comes back
// as such, unchecked. Renaming the partial file is the caller's.
std::expected<FetchResult, FetchError> fetch_verified(HttpClient& client, const std::string& url,
                                                      const std::filesystem::path& partial,
                                                      std::uint64_t offset,
                                                      const FileVerification& verification,
                                                      const PartialFetchHooks& hooks);

// What download_file_with_progress is asked to do. Start from default_download_file_params()
// and set what differs.
struct DownloadFileParams {
  std::string url;
  std::filesystem::path destination;
  std::uint64_t file_index = 0;   // from 0
  std::uint64_t total_files = 1;  // of the whole download
  std::uint64_t total_bytes = 0;  // of the whole download, for the percentage; 0 when unknown
  FileVerification verification;
};
DownloadFileParams default_download_file_params();

// Checks a finished partial file against `verification` (before_verify first). A file that
// fails is removed together with its validator, and the error says why.
std::expected<void, std::string> verify_fetched(const FetchResult& fetched,
                                                const std::filesystem::path& partial,
                                                const FileVerification& verification);

// One file of a multi-file download, with its progress events; `downloaded` is the running
// byte count of the whole download. Returns true when the file was fetched now, false when
// it was already there.
std::expected<bool, FetchError> download_file_with_progress(HttpClient& client,
                                                            const DownloadFileParams& params,
                                                            std::uint64_t& downloaded);

}  // namespace murmurline::model_download
