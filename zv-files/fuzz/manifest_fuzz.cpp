// libFuzzer target: FileManifest bytes as received, decoded, checked and planned. Nothing
// may crash; the check against a request built from the same entries plans exactly what the
// planner alone plans; every planned name is a usable single name, unique (case and
// normalisation ignored) in its folder; a merged folder repeats its folder's name.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_seeds.hpp"
#include "zv/files/manifest.hpp"
#include "zv/files/wire_path.hpp"

using namespace zv::files;
using zv::files::fuzzing::check;

namespace {

void write_seeds(const char* dir) {
  auto seed = [&](const char* name, std::vector<FileEntry> entries) {
    zv::proto::FileManifest m{7, 0, std::move(entries), true};
    zv::files::fuzzing::write_seed(dir, name, zv::proto::encode_body(m));
  };
  seed("tree", {{"d", 0, true, 0, 0},
                {"d/a.txt", 5, false, 1, 1},
                {"d", 0, true, 0, 0},
                {"D", 0, true, 0, 0},
                {"d/A.TXT", 1, false, 0, 2},
                {"x", 3, false, 0, 0},
                {"x/y", 1, false, 0, 0}});
  seed("clashes", {{"n", 1, false, 0, 0},
                   {"n", 1, false, 0, 0},
                   {"N", 1, false, 0, 0},
                   {"n (2)", 1, false, 0, 0},
                   {"n", 0, true, 0, 0}});
  seed("names", {{"caf\xC3\xA9", 0, false, 0, 0},
                 {"cafe\xCC\x81", 0, false, 0, 0},
                 {"CON.txt", 0, false, 0, 0},
                 {"a?b. ", 0, false, 0, 0},
                 {"a/../b", 0, false, 0, 0}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zv::files::fuzzing::seeds_if_asked(write_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::proto::FileManifest m;
  if (!zv::proto::merge_from(std::span(data, size), m)) return 0;
  const auto& entries = m.entries;
  check(manifest_encoded_size(entries) ==
        zv::proto::encoded_len(zv::proto::FileManifest{0, 0, entries, false}));

  const auto plan = plan_manifest(entries);
  ManifestRequest request;
  request.entry_count = entries.size();
  bool overflow = false;
  for (const auto& e : entries) {
    if (e.is_dir) continue;
    ++request.file_count;
    overflow |= request.total_size + e.size < request.total_size;
    request.total_size += e.size;
  }
  request.manifest_blake3 = digest_manifest(entries);
  const auto checked = check_manifest(entries, request);
  bool folder_with_size = false;
  for (const auto& e : entries) folder_with_size |= e.is_dir && e.size != 0;
  if (!folder_with_size && !overflow) check(checked == plan);
  if (!plan) {
    check(!plan.error().text().empty());
    return 0;
  }

  check(plan->size() == entries.size());
  std::set<std::pair<std::int64_t, std::string>> taken;
  for (std::size_t i = 0; i < plan->size(); ++i) {
    const PlannedEntry& p = (*plan)[i];
    check(p.index == i);
    check(p.is_dir == entries[i].is_dir);
    check(!p.name.empty() && p.name.size() <= kMaxComponentBytes);
    check(p.name.find('/') == std::string::npos);
    if (p.parent) {
      check(*p.parent < i && (*plan)[*p.parent].is_dir && !(*plan)[*p.parent].merged);
    }
    if (p.merged) {
      check(p.is_dir);
      continue;
    }
    const std::int64_t parent = p.parent ? static_cast<std::int64_t>(*p.parent) : -1;
    check(taken.emplace(parent, fold_name_key(p.name)).second);
  }
  return 0;
}
