// CSS's system-ui in our pages: the desktop's interface font.
//
// WebKitGTK hands "system-ui" to fontconfig as a family name and takes the match only when
// the family fontconfig names first for it is the one it finds. fontconfig's own alias lists
// a few interface fonts for it (Cantarell, Noto Sans UI, Segoe UI); where none of them is
// installed the match is refused and the pages fall through their font stack to whatever
// family comes next that is installed (a CJK family in ours), for all their Latin text too,
// after a fruitless search for every family in between at every size and weight. The web
// processes are therefore given a configuration that loads the one in force and then makes
// system-ui name the desktop's interface font, resolved to an installed family, and nothing
// else. Nothing else: the system's rules have by then appended some ninety weak fallback
// families (the Latin and non-Latin preference lists behind sans-serif), and WebKit matches
// each of them for every size and weight it sets text in, 30-40 ms of the first layout of
// our pages; it never draws with them (a character the interface font lacks goes on to the
// next family of the page's stack, then to WebKit's own fallback search, which builds its own
// pattern), so the text is drawn exactly as before.
#include <fontconfig/fontconfig.h>
#include <pango/pango.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal.hpp"
#include "murmur_base/text.hpp"

namespace murmur::shell {
namespace {

std::string xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The family fontconfig finds for `family` (names or generics such as "sans-serif").
std::string installed_family(const std::string& family) {
  // Each name of a comma-separated list in turn, taken as it stands: fontconfig's own name
  // syntax would read "sans-serif" as the family "sans" at the size "serif".
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return {};
  std::size_t from = 0;
  while (from <= family.size()) {
    std::size_t to = family.find(',', from);
    if (to == std::string::npos) to = family.size();
    const std::string name(
        murmur::base::trim_ascii(std::string_view(family).substr(from, to - from)));
    if (!name.empty())
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    from = to + 1;
  }
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  std::string out;
  FcChar8* name = nullptr;
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name)
    out = reinterpret_cast<const char*>(name);
  if (match) FcPatternDestroy(match);
  return out;
}

// GTK's interface font setting, resolved to an installed family (empty if none).
std::string desktop_ui_family() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return {};
  gchar* font_name = nullptr;
  g_object_get(settings, "gtk-font-name", &font_name, nullptr);
  std::string family;
  if (font_name) {
    PangoFontDescription* desc = pango_font_description_from_string(font_name);
    if (const char* f = pango_font_description_get_family(desc)) family = f;
    pango_font_description_free(desc);
    g_free(font_name);
  }
  return installed_family(family.empty() ? "sans-serif" : family);
}

// A configuration that loads `base` and then, wherever a pattern asks for system-ui, gives it
// `family` alone, bound strongly.
std::string system_ui_config(const std::string& base, const std::string& family) {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
         "<fontconfig>\n  <include ignore_missing=\"no\">" +
         xml_text(base) +
         "</include>\n"
         "  <match target=\"pattern\">\n"
         "    <test qual=\"any\" name=\"family\"><string>system-ui</string></test>\n"
         "    <edit name=\"family\" mode=\"assign_replace\" binding=\"strong\"><string>" +
         xml_text(family) + "</string></edit>\n  </match>\n</fontconfig>\n";
}

}  // namespace

std::expected<std::filesystem::path, std::string> give_pages_the_desktop_ui_font(
    const std::filesystem::path& dir) {
  // A configuration of the user's own choosing is left alone.
  if (const char* own = std::getenv("FONTCONFIG_FILE"); own && *own)
    return std::unexpected(std::string("FONTCONFIG_FILE is set"));
  FcChar8* base = FcConfigFilename(nullptr);
  if (!base) return std::unexpected(std::string("fontconfig has no configuration file"));
  const std::string base_path = reinterpret_cast<const char*>(base);
  FcStrFree(base);
  const std::string family = desktop_ui_family();
  if (family.empty()) return std::unexpected(std::string("no installed interface font"));
  const std::string text = system_ui_config(base_path, family);
  // Named by its content: instances with the same font share one file, written whole.
  const auto path = dir / ("fonts-" + std::to_string(std::hash<std::string>{}(text)) + ".conf");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const auto tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected("cannot write " + tmp);
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected("cannot write " + path.string() + ": " + ec.message());
  }
  setenv("FONTCONFIG_FILE", path.c_str(), 1);
  return path;
}

}  // namespace murmur::shell
