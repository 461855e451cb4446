#pragma once
// The model hub's address. Release builds talk https only, with certificate checks; the
// one exception is a plain-http server on the loopback interface, which tests stand up.
#include <expected>
#include <string>
#include <string_view>

namespace murmurline::model_download {

// Scheme and host of the hub, without a trailing "/" ("https://huggingface.co" by default,
// set at build time with MURMURLINE_HUB_BASE).
std::string hub_base();
// Accepts an https address, or http on 127.0.0.1 / localhost / [::1].
std::expected<void, std::string> set_hub_base(std::string base);

bool is_loopback_http(std::string_view url);
// Whether a URL may be fetched at all: https, or loopback http.
bool url_allowed(std::string_view url);

// Percent-encodes everything but unreserved characters and "/".
std::string encode_path(std::string_view path);
// {hub}/{repo_id}/resolve/main/{path}
std::string hub_file_url(std::string_view repo_id, std::string_view path);

}  // namespace murmurline::model_download
