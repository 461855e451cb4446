#pragma once
// libcurl and text helpers shared by the http and updater services; not public.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murmur::shell::net {

// curl_global_init, once per process, before the first handle.
void ensure_curl();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
Easy make_easy();

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
class Slist {
 public:
  void append(const std::string& line) {
    curl_slist* n = curl_slist_append(list_.get(), line.c_str());
    if (n) {
      (void)list_.release();
      list_.reset(n);
    }
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The URL as libcurl reads it (normalised), or nullopt when libcurl refuses it.
std::optional<std::string> curl_view(std::string_view url);
// libcurl's reading of where `url` leads, to compare with our own parse: lower-case scheme and
// host (IPv6 in brackets), port empty when it is the scheme's default.
struct Endpoint {
  std::string scheme, host, port;
};
std::optional<Endpoint> curl_parts(std::string_view url);

// Header bytes are Latin-1 to the pages (ByteString); JSON needs UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// A URL fit for a log line: no user information, query or fragment.
std::string url_for_log(std::string_view url);

// "GET", "POST", ...: an RFC 9110 token.
bool is_token(std::string_view s);

}  // namespace murmur::shell::net
