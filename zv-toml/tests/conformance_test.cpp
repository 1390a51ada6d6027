// Runs every case that the public TOML conformance suite lists for TOML 1.1.0: valid
// documents must read and give the expected tagged JSON (compared structurally), invalid
// ones must be refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/toml/toml.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cases left out, each with its reason. Nothing else is skipped.
const std::map<std::string, std::string>& skip_list() {
  // Keys are names exactly as the suite's list has them, folder and extension included; the mapped
  // text is the reason.
  static const std::map<std::string, std::string> skips = {};
  return skips;
}

// Date-times compare by meaning: 'T' or blank, 'z' or 'Z', and trailing zeros of the
// fraction do not matter.
std::string normalise_datetime(std::string v) {
  for (char& c : v) {
    if (c == 't' || c == ' ') c = 'T';
    if (c == 'z') c = 'Z';
  }
  std::size_t dot = v.find('.');
  if (dot != std::string::npos) {
    // end stops at the first character that is no digit, so a Z or an offset after the fraction
    // survives. In 12:00:00.500Z the point is at 8, end is 12 and last goes back to 10, which
    // leaves 12:00:00.5Z.
    std::size_t end = dot + 1;
    while (end < v.size() && std::isdigit(static_cast<unsigned char>(v[end]))) ++end;
    std::size_t last = end;
    while (last > dot + 1 && v[last - 1] == '0') --last;
    // Only zeros followed the point, so the point goes too and 12:00:00.000 equals 12:00:00.
    if (last == dot + 1) last = dot;
    v.erase(last, end - last);
  }
  return v;
}

// Expects two objects that passed is_leaf, as at() throws on a missing member. why is written only
// when the answer is false.
bool same_leaf(const json& want, const json& got, std::string& why) {
  const std::string type = want.at("type");
  if (got.at("type") != type) {
    why = "type " + got.at("type").get<std::string>() + " instead of " + type;
    return false;
  }
  const std::string w = want.at("value"), g = got.at("value");
  bool same;
  if (type == "float") {
    // Floats compare as numbers, so 1e3 matches 1000.0. A nan is not equal even to itself and
    // needs its own test, which ignores its sign; 0.0 and -0.0 count as equal.
    double a = std::strtod(w.c_str(), nullptr), b = std::strtod(g.c_str(), nullptr);
    same = (std::isnan(a) && std::isnan(b)) || a == b;
  } else if (type == "datetime" || type == "datetime-local" || type == "date-local" ||
             type == "time-local") {
    same = normalise_datetime(w) == normalise_datetime(g);
  } else {
    // Strings, integers and booleans must match character for character.
    same = w == g;
  }
  if (!same) why = "value " + g + " instead of " + w;
  return same;
}

// Both members must be strings. A TOML table that happens to have the keys type and value holds
// tagged objects there, so it is not taken for a scalar.
bool is_leaf(const json& j) {
  // The contains checks must come before the lookups, because operator[] on a const json must not
  // be given a missing key.
  return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") &&
         j["type"].is_string() && j["value"].is_string();
}

// Walks both trees in step and stops at the first difference. path grows on the way down, so why
// can name a place such as $.a[1].b.
bool same(const json& want, const json& got, const std::string& path, std::string& why) {
  if (is_leaf(want)) {
    if (!is_leaf(got)) {
      why = path + ": a table or array instead of a value";
      return false;
    }
    std::string leaf_why;
    if (!same_leaf(want, got, leaf_why)) {
      why = path + ": " + leaf_why;
      return false;
    }
    return true;
  }
  if (want.is_object()) {
    // A scalar is a JSON object as well and has to be ruled out by itself. With equal sizes,
    // finding each wanted key also proves that got has no extra ones.
    if (!got.is_object() || is_leaf(got) || got.size() != want.size()) {
      why = path + ": different table";
      return false;
    }
    for (auto it = want.begin(); it != want.end(); ++it) {
      if (!got.contains(it.key())) {
        why = path + "." + it.key() + ": missing";
        return false;
      }
      if (!same(it.value(), got[it.key()], path + "." + it.key(), why)) return false;
    }
    return true;
  }
  // What is neither a scalar nor an object is compared as an array, where the order of the items
  // counts.
  if (!got.is_array() || got.size() != want.size()) {
    why = path + ": different array";
    return false;
  }
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!same(want[i], got[i], path + "[" + std::to_string(i) + "]", why)) return false;
  }
  return true;
}

TEST(TomlConformance, EveryListedCaseOfVersion110) {
  ZV_REQUIRE_SHARED(suite, "toml-test/tests");
  std::ifstream list(suite / "files-toml-1.1.0");
  ASSERT_TRUE(list) << "no files-toml-1.1.0 in " << suite;

  int valid_total = 0, valid_pass = 0, invalid_total = 0, invalid_pass = 0, skipped = 0;
  // Failures are gathered and reported after the loop, so one bad case does not end the run and
  // the totals are printed before them.
  std::vector<std::string> failures;
  std::string name;
  while (std::getline(list, name)) {
    if (name.empty() || !name.ends_with(".toml")) continue;
    if (skip_list().contains(name)) {
      ++skipped;
      continue;
    }
    const std::string text = zv::testing::read_file(suite / name);
    auto doc = zv::toml::parse(text);
    // The folder at the start of the name decides what is expected: any listed document outside
    // valid/ has to be refused.
    if (name.starts_with("valid/")) {
      ++valid_total;
      if (!doc) {
        failures.push_back(name + ": refused: " + doc.error().message);
        continue;
      }
      fs::path expected_path = suite / name;
      // The expected tree lies beside the document under the same name, so valid/x.toml goes with
      // valid/x.json.
      expected_path.replace_extension(".json");
      const json want = json::parse(zv::testing::read_file(expected_path));
      // Parsing the output again leaves spacing and the order of members out of the comparison,
      // and shows that it is well-formed JSON.
      const json got = json::parse(zv::toml::to_tagged_json(doc->root));
      std::string why;
      if (same(want, got, "$", why)) {
        ++valid_pass;
      } else {
        failures.push_back(name + ": " + why);
      }
    } else {
      ++invalid_total;
      if (doc) {
        failures.push_back(name + ": accepted");
      } else {
        ++invalid_pass;
      }
    }
  }
  std::cout << "TOML 1.1.0 conformance: valid " << valid_pass << "/" << valid_total
            << " passed, invalid " << invalid_pass << "/" << invalid_total << " refused, "
            << skipped << " skipped\n";
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Without this, a list with no usable names would pass with nothing checked.
  EXPECT_GT(valid_total + invalid_total, 0);
}

// Every valid document, written back with `to_toml`, reads as the same tree.
TEST(TomlConformance, WrittenTreesReadBackTheSame) {
  ZV_REQUIRE_SHARED(suite, "toml-test/tests");
  std::ifstream list(suite / "files-toml-1.1.0");
  ASSERT_TRUE(list) << "no files-toml-1.1.0 in " << suite;
  int total = 0;
  std::string name;
  while (std::getline(list, name)) {
    if (!name.starts_with("valid/") || !name.ends_with(".toml")) continue;
    auto doc = zv::toml::parse(zv::testing::read_file(suite / name));
    if (!doc) continue;  // reported by the test above
    ++total;
    const std::string written = zv::toml::to_toml(doc->root);
    auto again = zv::toml::parse(written);
    if (!again) {
      ADD_FAILURE() << name << ": written text refused: " << again.error().message << "\n"
                    << written;
      continue;
    }
    std::string why;
    // Both trees are compared in tagged form, which does not tell an inline table from one under a
    // header. The writer may therefore turn one into the other.
    if (!same(json::parse(zv::toml::to_tagged_json(doc->root)),
              json::parse(zv::toml::to_tagged_json(again->root)), "$", why)) {
      ADD_FAILURE() << name << ": " << why << "\n" << written;
    }
  }
  // total counts only documents that were read, so the test cannot pass when parse refuses them
  // all.
  EXPECT_GT(total, 0);
}

}  // namespace
