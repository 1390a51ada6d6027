#pragma once
// Where each embedded path of the pages is read from, relative to the pages' folder (ui/). The
// pages' own files lie at their path; the font faces and their licences come from the npm
// packages that scripts/setup installs into ui/node_modules (ui/package-lock.json pins them):
//   /fonts/<family>-<subset>-wght-normal.woff2 <- node_modules/@fontsource-variable/<family>/files/
//   /fonts/OFL-<Family>.txt                   <- node_modules/@fontsource-variable/<family>/LICENSE
// The window bar's logos as pictures are drawn from ui/img's SVGs when the program is built
// (corvane/CMakeLists.txt) and lie at their path in the build's folder of drawn files instead.
// Shared by the embedding tool and the test that reads the embedded files back.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::embed {

struct FontFamily {
  std::string_view package;  // the npm package's name after @fontsource-variable/
  std::string_view licence;  // the family's name in its licence file, OFL-<licence>.txt
};

inline constexpr std::array<FontFamily, 5> kFontFamilies = {{
    {"space-grotesk", "SpaceGrotesk"},
    {"outfit", "Outfit"},
    {"jetbrains-mono", "JetBrainsMono"},
    {"manrope", "Manrope"},
    {"jost", "Jost"},
}};

inline constexpr std::string_view kFontPackages = "node_modules/@fontsource-variable/";

// The embedded paths drawn at build time: each logo at the height the bar shows it and at twice
// that, for a screen of two device pixels to the CSS pixel.
inline constexpr std::array<std::string_view, 4> kDrawnFiles = {
    "/img/corvane-logo-dark.png",
    "/img/corvane-logo-dark@2x.png",
    "/img/corvane-logo-light.png",
    "/img/corvane-logo-light@2x.png",
};

inline bool drawn_at_build(std::string_view path) {
  return std::ranges::find(kDrawnFiles, path) != kDrawnFiles.end();
}

// The source of an embedded path ("/css/base.css"), relative to ui/ (for a drawn path, relative to
// the folder of drawn files); none for a font path that names no family of the table.
inline std::optional<std::string> ui_source(std::string_view path) {
  constexpr std::string_view fonts = "/fonts/";
  if (!path.starts_with(fonts)) return std::string(path.substr(1));
  const std::string_view name = path.substr(fonts.size());
  for (const FontFamily& f : kFontFamilies) {
    const std::string dir = std::string(kFontPackages) + std::string(f.package);
    if (name == "OFL-" + std::string(f.licence) + ".txt") return dir + "/LICENSE";
    if (name.starts_with(std::string(f.package) + "-") && name.ends_with("-wght-normal.woff2"))
      return dir + "/files/" + std::string(name);
  }
  return std::nullopt;
}

}  // namespace corvane::embed
