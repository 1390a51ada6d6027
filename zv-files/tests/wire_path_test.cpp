#include <gtest/gtest.h>

#include <string>

#include "zv/files/status.hpp"
#include "zv/files/wire_path.hpp"
#include "zv/text/unicode.hpp"
#include "zv/text/utf8.hpp"

namespace zv::files {
namespace {

using namespace std::string_literals;

std::string repeat(std::string_view part, std::size_t n, std::string_view sep = "") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += sep;
    s += part;
  }
  return s;
}

const std::string kDecomposedE = "e\u0301";  // e + combining acute
const std::string kPrecomposedE = "\u00E9";

TEST(WirePath, RulesInTheirOrder) {
  struct Case {
    std::string path;
    std::optional<PathError> want;
  };
  const std::string deep64 = repeat("d", 64, "/");
  const std::string long_path = repeat("abcdefg", 513, "/");  // 4103 bytes of short components
  const Case cases[] = {
      {"", PathError::Empty},
      {"a//b", PathError::Empty},
      {"a/", PathError::Empty},
      {"./a", PathError::DotComponent},
      {"a/../b", PathError::DotComponent},
      {"a\\..\\b", PathError::DotComponent},
      {"a\\.", PathError::DotComponent},
      {"a\\b", std::nullopt},
      {"a\\\\b", std::nullopt},
      {"/a", PathError::Absolute},
      {"\\\\server\\share", PathError::Absolute},
      {"C:x", PathError::Absolute},
      {"c:", PathError::Absolute},
      {"C", std::nullopt},
      {"\\a", std::nullopt},
      {"ab:c", std::nullopt},  // only a leading drive letter is absolute
      {"a:b", PathError::Absolute},
      {"a\0b"s, PathError::Nul},
      {std::string(5000, 'x') + "\0"s, PathError::Nul},  // NUL wins over the length
      {"/\0"s, PathError::Nul},
      {long_path, PathError::PathTooLong},
      {std::string(4097, '/'), PathError::Absolute},
      {std::string(255, 'n'), std::nullopt},
      {std::string(256, 'n'), PathError::ComponentTooLong},
      {"a/" + std::string(256, 'n') + "/..", PathError::ComponentTooLong},
      {deep64, std::nullopt},
      {deep64 + "/d", PathError::TooDeep},
      {repeat("d", 69, "/") + "/..", PathError::DotComponent},  // a 70th ".." is not TooDeep
      {repeat("d", 70, "/") + "/", PathError::Empty},
      {"caf\xC3", std::nullopt},  // not UTF-8: the sanitiser and its callers judge that
      {"\x01\x1f", std::nullopt},
      {"a/b/c.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_wire_path(c.path), c.want)
        << "path of " << c.path.size() << " bytes: " << c.path.substr(0, 40);
  }
}

TEST(WirePath, ErrorTextsAreFixed) {
  EXPECT_EQ(path_error_text(PathError::Empty), "empty path or component");
  EXPECT_EQ(path_error_text(PathError::DotComponent), "`.` or `..` component");
  EXPECT_EQ(path_error_text(PathError::Absolute), "absolute path");
  EXPECT_EQ(path_error_text(PathError::Nul), "NUL in path");
  EXPECT_EQ(path_error_text(PathError::InvalidUtf8), "invalid UTF-8");
  EXPECT_EQ(path_error_text(PathError::ComponentTooLong), "component longer than 255 bytes");
  EXPECT_EQ(path_error_text(PathError::PathTooLong), "path longer than 4096 bytes");
  EXPECT_EQ(path_error_text(PathError::TooDeep), "path deeper than 64 components");
  EXPECT_EQ(static_cast<int>(PathError::TooDeep), 7);
}

TEST(FileName, Sanitised) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a:b", "a_b"},
      {"x?", "x_"},
      {"   ", "_"},
      {"...", "_"},
      {"", "_"},
      {"name. ", "name"},
      {"a. . ", "a"},
      {"NUL", "NUL_"},
      {"con", "con_"},
      {"CON.txt", "CON_.txt"},
      {"con .txt", "con _.txt"},
      {"aux.c", "aux_.c"},
      {"com1.tar.gz", "com1_.tar.gz"},
      {"COM\u00B9", "COM\u00B9_"},
      {"com\u00B9", "com\u00B9_"},
      {"lpt\u00B3.log", "lpt\u00B3_.log"},
      {"COM\u2074", "COM\u2074"},  // superscript four is no device
      {"CONOUT$.log", "CONOUT$_.log"},
      {"conin$", "conin$_"},
      {"COM10", "COM10"},
      {"COM", "COM"},
      {"LPT", "LPT"},
      {"console", "console"},
      {"\\name", "_name"},
      {"a\x01"
       "b\x1f"
       "c\x7f",
       "a_b_c\x7f"},
      {"<>|\"*", "_____"},
      {"R" + kDecomposedE + "sum" + kDecomposedE, "R" + kPrecomposedE + "sum" + kPrecomposedE},
      {"caf\xC3", "caf\uFFFD"},  // an invalid sequence becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.want) << c.in;
}

TEST(FileName, SanitisedNameCanGrowPastTheComponentLimit) {
  // A reserved 255-byte name gains its '_': the caller refuses the 256 bytes.
  const std::string name = "CON." + std::string(251, 'x');
  const std::string out = sanitize_file_name(name);
  EXPECT_EQ(out.size(), 256u);
  EXPECT_EQ(out.substr(0, 5), "CON_.");
  EXPECT_EQ(check_wire_path(out), PathError::ComponentTooLong);
}

TEST(FileName, KeysClashAcrossCaseAndNormalisation) {
  EXPECT_EQ(fold_name_key("Report.TXT"), fold_name_key("report.txt"));
  EXPECT_EQ(fold_name_key("R" + kDecomposedE + "sum" + kDecomposedE),
            fold_name_key("R" + kPrecomposedE + "sum" + kPrecomposedE));
  EXPECT_EQ(fold_name_key("\u00C9t\u00C9"), fold_name_key("\u00E9t\u00E9"));
  // ß has no single-character upper case: it stays ß, unlike "SS".
  EXPECT_NE(fold_name_key("Stra\u00DFe"), fold_name_key("STRASSE"));
  EXPECT_EQ(fold_name_key("Stra\u00DFe"), "STRA\u00DFE");
  // Greek final and ordinary sigma fold to the same capital.
  EXPECT_EQ(fold_name_key("\u03C2"), fold_name_key("\u03C3"));
  EXPECT_NE(fold_name_key("a"), fold_name_key("b"));
}

TEST(FileName, Numbered) {
  EXPECT_EQ(numbered_name("a.txt", 2, false), "a (2).txt");
  EXPECT_EQ(numbered_name("a.txt", 2, true), "a.txt (2)");
  EXPECT_EQ(numbered_name(".profile", 3, false), ".profile (3)");
  EXPECT_EQ(numbered_name("a.tar.gz", 4, false), "a.tar (4).gz");
  EXPECT_EQ(numbered_name("name", 4294967295u, false), "name (4294967295)");

  // 255 bytes with a 4-byte extension and n = 9999: the extension stays, the stem is cut.
  const std::string ascii = std::string(251, 'a') + ".txt";
  const std::string ascii_out = numbered_name(ascii, 9999, false);
  EXPECT_EQ(ascii_out.size(), 255u);
  EXPECT_EQ(ascii_out.substr(ascii_out.size() - 11), " (9999).txt");

  // Stems of 3- and 4-byte characters: the cut moves back to a character start.
  for (const std::string& name :
       {ascii, repeat("\u20AC", 83) + "ab.txt", repeat("\U0001F600", 62) + "abc.txt"}) {
    ASSERT_EQ(name.size(), 255u);
    const std::string out = numbered_name(name, 9999, false);
    EXPECT_LE(out.size(), 255u);
    EXPECT_GE(out.size(), 252u);
    EXPECT_TRUE(text::is_valid_utf8(out)) << out;
    EXPECT_EQ(out.substr(out.size() - 11), " (9999).txt");
  }

  // An extension of 250 bytes cannot stay with " (2)": the whole name is the stem.
  const std::string long_ext = "s." + std::string(249, 'e');
  const std::string out = numbered_name(long_ext, 2, false);
  EXPECT_EQ(out, long_ext.substr(0, 251) + " (2)");
}

TEST(FileName, StoredNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"a/b", false},
      {"a\\b", false},
      {"..", false},
      {".", false},
      {"a\0b"s, false},
      {"C:x", false},
      {"caf" + kDecomposedE, false},
      {"caf" + kPrecomposedE, true},
      {"caf\xC3", false},
      {"report (2).txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_stored_name(c.name), c.ok) << c.name;
}

TEST(FileName, UnicodeLayer) {
  EXPECT_EQ(text::to_nfc("e\u0301"), "\u00E9");
  EXPECT_TRUE(text::is_nfc("\u00E9"));
  EXPECT_FALSE(text::is_nfc("e\u0301"));
  EXPECT_EQ(text::to_upper_full("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(text::full_lower(U'\u0130').size(), 2u);  // İ lower-cases to i + dot above
  EXPECT_EQ(text::to_utf8(text::to_utf32("a\u20AC\U0001F600")), "a\u20AC\U0001F600");
}

TEST(FilesStatus, CodesOfTheBlockReaderErrors) {
  struct Case {
    FilesError error;
    FilesStatusCode want;
  };
  const Case cases[] = {
      {io_error(IoKind::NotFound, "gone"), FilesStatusCode::FileNotFound},
      {io_error(IoKind::TimedOut, "slow"), FilesStatusCode::FileAccessTimeout},
      {io_error(IoKind::PermissionDenied, "no"), FilesStatusCode::FileAccessDenied},
      {io_error(IoKind::Other, "x"), FilesStatusCode::FileAccessDenied},
      {SourceChanged{}, FilesStatusCode::FileSourceChanged},
      {JobInvalid{}, FilesStatusCode::FileJobInvalid},
      {PlanError::Invalid, FilesStatusCode::FileJobInvalid},
      {PlanError::TooLarge, FilesStatusCode::FileJobTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(files_status_code(c.error), c.want);
  EXPECT_EQ(static_cast<int>(FilesStatusCode::FileAccessTimeout), 0x010B);
  EXPECT_EQ(catalogue_name(FilesStatusCode::FileReceiverUnavailable), "receiver_unavailable");
  EXPECT_EQ(catalogue_name(FilesStatusCode::FileAccessTimeout), "file_access_timeout");
  EXPECT_EQ(catalogue_name(FilesStatusCode::PermissionDenied), "permission_denied");
  EXPECT_EQ(catalogue_name(FilesStatusCode::AuthFailed), "");
}

}  // namespace
}  // namespace zv::files
