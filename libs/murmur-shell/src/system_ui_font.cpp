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
// else.
//
// Nothing else: by then the system's rules have appended some ninety weak families to the
// pattern (the Latin and non-Latin preference lists behind sans-serif), and WebKit matches
// every one of them, for each size and weight it sets text in, to build the font's fallback
// list; that was most of the first layout of our pages. Those lists are not lost: a
// character the interface font lacks goes on down the page's stack, which ends in
// sans-serif, and WebKit's last resort is its standard font, sans-serif too, whose list is
// left whole. The same holds for the name GTK's setting gives the interface font ("Sans"
// under a bare X server), in which WebKit sets form controls: it is read as system-ui. And
// CSS's ui-monospace, which no installed font is named, becomes the family monospace
// resolves to, the one the pages' monospace stack ends in.
#include <fontconfig/fontconfig.h>
#include <pango/pango.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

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

// GTK's interface font setting: the family as it is written there (what WebKit asks for when
// it sets the text of a form control) and the installed family fontconfig finds for it (both
// empty if none is installed).
struct DesktopFont {
  std::string written;
  std::string installed;
};

DesktopFont desktop_ui_font() {
  DesktopFont out;
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return out;
  gchar* font_name = nullptr;
  g_object_get(settings, "gtk-font-name", &font_name, nullptr);
  if (font_name) {
    PangoFontDescription* desc = pango_font_description_from_string(font_name);
    if (const char* f = pango_font_description_get_family(desc)) out.written = f;
    pango_font_description_free(desc);
    g_free(font_name);
  }
  out.installed = installed_family(out.written.empty() ? "sans-serif" : out.written);
  return out;
}

// CSS's and fontconfig's generic families, which stand for a whole list of fonts.
bool is_generic(const std::string& family) {
  for (const char* g : {"sans-serif", "serif", "monospace", "cursive", "fantasy", "system-ui",
                        "ui-monospace", "emoji", "math"})
    if (g_ascii_strcasecmp(family.c_str(), g) == 0) return true;
  return false;
}

// The rules are for the pages alone: the variable that names the file is in our own
// environment too, and GTK here reloads fontconfig's configuration when fonts change.
constexpr const char* kWebProcess = "WebKitWebProcess";

// The files this writes, in the folder it is given.
constexpr const char* kFilePrefix = "fonts-";

std::string family_rule(const std::string& name, const char* mode, const std::string& family) {
  return std::string(
             "  <match target=\"pattern\">\n"
             "    <test name=\"prgname\"><string>") +
         kWebProcess +
         "</string></test>\n"
         "    <test qual=\"any\" name=\"family\"><string>" +
         xml_text(name) +
         "</string></test>\n"
         "    <edit name=\"family\" mode=\"" +
         mode + "\" binding=\"strong\"><string>" + xml_text(family) +
         "</string></edit>\n  </match>\n";
}

// A configuration that reads each of `same_as_system_ui` as system-ui, loads `base`, and then
// gives each pattern that asks for one of the names in `aliases` the installed family beside
// it alone, bound strongly.
std::string pages_font_config(const std::string& base,
                              const std::vector<std::string>& same_as_system_ui,
                              const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n";
  for (const auto& name : same_as_system_ui) text += family_rule(name, "assign", "system-ui");
  text += "  <include ignore_missing=\"no\">" + xml_text(base) + "</include>\n";
  for (const auto& [name, family] : aliases) text += family_rule(name, "assign_replace", family);
  return text + "</fontconfig>\n";
}

}  // namespace

std::expected<std::filesystem::path, std::string> give_pages_the_desktop_ui_font(
    const std::filesystem::path& dir) {
  // A configuration of the user's own choosing is left alone. One of ours, which a restarted
  // instance inherits from the one before it, is not the user's: this instance writes its own.
  if (const char* own = std::getenv("FONTCONFIG_FILE"); own && *own) {
    const std::filesystem::path inherited(own);
    if (inherited.parent_path() != dir || !inherited.filename().string().starts_with(kFilePrefix))
      return std::unexpected(std::string("FONTCONFIG_FILE is set"));
    unsetenv("FONTCONFIG_FILE");
  }
  FcChar8* base = FcConfigFilename(nullptr);
  if (!base) return std::unexpected(std::string("fontconfig has no configuration file"));
  const std::string base_path = reinterpret_cast<const char*>(base);
  FcStrFree(base);
  const DesktopFont ui = desktop_ui_font();
  if (ui.installed.empty()) return std::unexpected(std::string("no installed interface font"));
  std::vector<std::pair<std::string, std::string>> aliases{{"system-ui", ui.installed}};
  // WebKit sets form controls in the interface font by the name GTK's setting gives it:
  // that name is read as system-ui before the system's rules expand it.
  // Not where the setting names a generic family: sans-serif is the pages' and WebKit's last
  // resort, and its fallback list must stay whole.
  std::vector<std::string> same_as_system_ui;
  if (!ui.written.empty() && ui.written.find(',') == std::string::npos && !is_generic(ui.written))
    same_as_system_ui.push_back(ui.written);
  // CSS's ui-monospace, which no font is named: the family monospace resolves to.
  if (const std::string mono = installed_family("monospace"); !mono.empty())
    aliases.emplace_back("ui-monospace", mono);
  const std::string text = pages_font_config(base_path, same_as_system_ui, aliases);
  // Named by its content: instances with the same font share one file, written whole.
  const auto path = dir / (kFilePrefix + std::to_string(std::hash<std::string>{}(text)) + ".conf");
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
