// libcurl, opened the first time the program makes a request or parses a URL with it rather
// than at start-up, where it and the libraries it pulls in (TLS, LDAP, SSH, Kerberos, …) cost
// about a tenth of a second's share of every start. These are the functions the program
// calls, under libcurl's own names and declarations; each forwards to the library's. When the
// library cannot be opened, each returns the failure libcurl documents for it and
// curl_easy_strerror names the reason.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "murmur_base/lazy_library.hpp"
#include "murmur_http/http.hpp"

namespace {

murmur::base::LazyLibrary& curl_library() {
  static murmur::base::LazyLibrary library("libcurl.so.4");
  return library;
}

}  // namespace

#define REAL(name) MURMUR_LAZY_SYMBOL(curl_library(), name)

namespace murmur::http {

std::string library_error() {
  return REAL(curl_easy_init) ? std::string() : curl_library().error();
}

}  // namespace murmur::http

extern "C" {

CURLcode curl_global_init(long flags) {
  auto* f = REAL(curl_global_init);
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto* f = REAL(curl_easy_init);
  return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (auto* f = REAL(curl_easy_cleanup)) f(handle);
}

// The option's argument is read as the type its number says, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  auto* f = REAL(curl_easy_setopt);
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    code = f(handle, option, va_arg(args, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    code = f(handle, option, va_arg(args, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    code = f(handle, option, va_arg(args, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    code = f(handle, option, va_arg(args, curl_off_t));
  else
    code = f(handle, option, va_arg(args, void*));
  va_end(args);
  return code;
}

// Every piece of information is written through the pointer that follows.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  auto* f = REAL(curl_easy_getinfo);
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = f(handle, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  auto* f = REAL(curl_easy_perform);
  return f ? f(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto* f = REAL(curl_easy_strerror);
  return f ? f(code) : curl_library().error_text();
}

void curl_free(void* p) {
  if (auto* f = REAL(curl_free)) f(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  auto* f = REAL(curl_slist_append);
  return f ? f(list, line) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (auto* f = REAL(curl_slist_free_all)) f(list);
}

CURLM* curl_multi_init() {
  auto* f = REAL(curl_multi_init);
  return f ? f() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto* f = REAL(curl_multi_cleanup);
  return f ? f(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  auto* f = REAL(curl_multi_add_handle);
  return f ? f(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  auto* f = REAL(curl_multi_remove_handle);
  return f ? f(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto* f = REAL(curl_multi_perform);
  return f ? f(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeout_ms,
                          int* ready) {
  auto* f = REAL(curl_multi_poll);
  return f ? f(multi, extra, count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto* f = REAL(curl_multi_info_read);
  return f ? f(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto* f = REAL(curl_multi_strerror);
  return f ? f(code) : curl_library().error_text();
}

CURLSH* curl_share_init() {
  auto* f = REAL(curl_share_init);
  return f ? f() : nullptr;
}

// SHARE and UNSHARE take an int, the lock functions a function, USERDATA a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  auto* f = REAL(curl_share_setopt);
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = f(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      code = f(share, option, va_arg(args, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      code = f(share, option, va_arg(args, curl_unlock_function));
      break;
    default:
      code = f(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return code;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto* f = REAL(curl_share_cleanup);
  return f ? f(share) : CURLSHE_INVALID;
}

CURLU* curl_url() {
  auto* f = REAL(curl_url);
  return f ? f() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  if (auto* f = REAL(curl_url_cleanup)) f(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  auto* f = REAL(curl_url_set);
  return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  auto* f = REAL(curl_url_get);
  return f ? f(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
