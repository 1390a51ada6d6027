/*
 * Converts each input to ICU's UTF-16 string, works on it there and converts the result back to
 * UTF-8 or code points. The case mappings use the root locale, so the language set on the machine
 * does not change them. When ICU cannot supply or run its normalizer, to_nfc returns the text
 * unnormalized and is_nfc answers false.
 */
#include "zv/text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "zv/text/utf8.hpp"

namespace zv::text {
namespace {

icu::UnicodeString from_utf8(std::string_view utf8) {
  // fromUTF8 replaces every invalid sequence by U+FFFD.
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string as_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ICU owns the shared instance, so callers must not delete it; null means that it could not be
// loaded.
const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

std::u32string code_points(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A character above U+FFFF takes two UTF-16 units, so U+1F600 advances by 2 and yields one
    // code point.
    i += U16_LENGTH(c);
  }
  return out;
}

icu::UnicodeString of_char(char32_t c) {
  return icu::UnicodeString(static_cast<UChar32>(c));
}

}  // namespace

std::string to_nfc(std::string_view utf8) {
  const icu::UnicodeString s = from_utf8(utf8);
  const icu::Normalizer2* n = nfc();
  if (n == nullptr) return as_utf8(s);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(s, status);
  return U_SUCCESS(status) ? as_utf8(out) : as_utf8(s);
}

bool is_nfc(std::string_view utf8) {
  // Must test the original bytes: from_utf8 would turn bad ones into U+FFFD, and the repaired text
  // could then count as normalized.
  if (!is_valid_utf8(utf8)) return false;
  const icu::Normalizer2* n = nfc();
  if (n == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  const bool yes = n->isNormalized(from_utf8(utf8), status);
  return U_SUCCESS(status) && yes;
}

std::u32string full_lower(char32_t c) {
  icu::UnicodeString s = of_char(c);
  s.toLower(icu::Locale::getRoot());
  return code_points(s);
}

std::u32string full_upper(char32_t c) {
  icu::UnicodeString s = of_char(c);
  s.toUpper(icu::Locale::getRoot());
  return code_points(s);
}

std::string to_upper_full(std::string_view utf8) {
  icu::UnicodeString s = from_utf8(utf8);
  s.toUpper(icu::Locale::getRoot());
  return as_utf8(s);
}

std::u32string to_utf32(std::string_view utf8) {
  return code_points(from_utf8(utf8));
}

std::string to_utf8(std::u32string_view text) {
  icu::UnicodeString s;
  for (char32_t c : text) s.append(static_cast<UChar32>(c));
  return as_utf8(s);
}

}  // namespace zv::text
