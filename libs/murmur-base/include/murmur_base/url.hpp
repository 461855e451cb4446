#pragma once
// The start of every URL we parse ourselves (grants, deep links): the white space rules and
// the scheme. What follows the scheme differs by caller and stays with it.
#include <optional>
#include <string>
#include <string_view>

namespace murmur::base {

// Tabs and line breaks inside a URL: the URL standard removes them; a security check may
// rather refuse the URL.
enum class TabNewline { Remove, Refuse };

struct UrlStart {
  std::string scheme;  // lower case, without ':'
  std::string rest;    // everything after the ':'
};

// Leading and trailing C0 controls and spaces are stripped, as browsers do; tabs and line
// breaks inside are handled by `rule`; the scheme is a letter, then letters, digits, '+', '-'
// or '.'. Nullopt when there is no valid scheme, or a tab or line break under Refuse.
std::optional<UrlStart> url_start(std::string_view url, TabNewline rule);

}  // namespace murmur::base
