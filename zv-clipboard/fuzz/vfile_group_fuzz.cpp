// libFuzzer target: a peer's file group as it arrives on a Clipboard-channel stream (the
// frames decoded as the stream reader does, the entries of every ClipboardFileGroup page in
// order) becomes the descriptor the host offers and the data object's index mapping. No
// crash; every name below 260 UTF-16 units, without "." or ".." components or an empty one;
// no two names equal in one folder (case and normalisation ignored); descriptors map in
// order to entries of their own kind and size; FileContents of a folder is refused and of a
// file gives a stream without fetching any bytes.
// Run with ZV_FUZZ_WRITE_SEEDS=<folder> it writes seed streams and exits.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zv/clipboard/clip_frame.hpp"
#include "zv/clipboard/vfile_descriptor.hpp"
#include "zv/clipboard/vfile_object.hpp"
#include "zv/files/wire_path.hpp"
#include "zv/proto/control.hpp"

namespace {

using namespace zv::clipboard;
using zv::proto::ClipboardFileGroup;

void write_seeds(const std::string& dir) {
  auto write = [&](const std::string& name, const std::vector<ClipboardFileGroup>& pages) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    for (const auto& g : pages) {
      auto b = zv::proto::encode_control_envelope(zv::proto::ControlMessage(g));
      if (b)
        f.write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(b->size()));
    }
  };
  ClipboardFileGroup a;
  a.transaction_id = 7;
  a.entries = {{"docs/x.txt", 4, false, 1, 0}, {"docs", 0, true, 0, 16},
               {"Docs/y.txt", 9, false, 0, 1}, {"A.txt", 1, false, 0, 2},
               {"a.txt", 1, false, 0, 3},      {"../x", 1, false, 0, 0},
               {"C:x", 1, false, 0, 0},        {"CON", 1, false, 0, 0}};
  ClipboardFileGroup b = a;
  b.entries = {{"caf\xC3\xA9", 1, false, 0, 0},
               {"cafe\xCC\x81", 1, false, 0, 0},
               {std::string(300, 'n'), 1, false, 0, 0},
               {"e", 0, false, 0, 0}};
  b.last = true;
  write("two-pages", {a, b});
  write("one-page", {b});
}

class GroupSource final : public VfileSource {
 public:
  explicit GroupSource(VfileGroupRef g) : g_(std::move(g)) {}
  std::expected<VfileGroupRef, std::uint32_t> fetch_group(std::uint32_t, MonoNs) override {
    return g_;
  }
  std::expected<std::optional<VfileGroupRef>, std::uint32_t> poll_group(std::uint32_t) override {
    return std::optional<VfileGroupRef>(g_);
  }
  std::expected<std::uint32_t, std::uint32_t> request_contents(std::uint32_t, std::uint32_t,
                                                               std::uint64_t,
                                                               std::shared_ptr<VfileFeed>, bool,
                                                               std::uint32_t) override {
    std::abort();  // no stream is read here
  }
  void cancel_contents(std::uint32_t) override {}

 private:
  VfileGroupRef g_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("ZV_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> pending;
  auto frames = decode_clip_frame(pending, std::span(data, size), true);
  if (!frames) return 0;
  VfileGroup group;
  for (const auto& m : *frames) {
    if (const auto* g = std::get_if<ClipboardFileGroup>(&m)) {
      for (const auto& e : g->entries)
        group.push_back({e.relative_path, e.size, e.mtime_unix_ns, e.attributes, e.is_dir});
    }
  }
  const auto d = build_file_group_descriptor(group);
  const std::uint32_t n = descriptor_count(d.bytes);
  if (n != d.index_map.size() || d.bytes.size() != 4 + n * kFileDescriptorBytes) std::abort();
  if (n + d.skipped > group.size()) std::abort();
  std::set<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    const auto e = descriptor_entry(d.bytes, i);
    if (e.name.empty() || e.name.size() >= kFileDescriptorNameUnits) std::abort();
    if (i > 0 && d.index_map[i] <= d.index_map[i - 1]) std::abort();
    const VfileInfo& src = group.at(d.index_map[i]);
    if (((e.attributes & kAttributeDirectory) != 0) != src.directory) std::abort();
    if (e.size != (src.directory ? 0 : src.size)) std::abort();
    // Folded per component, so "a\b" and "A\B" count as the same place.
    std::string key, comp;
    for (const char c : utf16_to_utf8(e.name) + "\\") {
      if (c != '\\') {
        comp.push_back(c);
        continue;
      }
      if (comp.empty() || comp == "." || comp == ".." || comp.find('/') != std::string::npos)
        std::abort();
      key += zv::files::fold_name_key(comp) + '\\';
      comp.clear();
    }
    if (!keys.insert(key).second) std::abort();
  }
  // The index mapping of the data object.
  auto g = std::make_shared<const VfileGroup>(std::move(group));
  auto reg = new_vfile_registry(7, std::make_shared<GroupSource>(g), kVfileReadTimeoutNs,
                                kVfileGroupTimeoutNs);
  VirtualFileDataObject obj({1, 2, 3, 4, 5, 6}, {}, nullptr, nullptr, {}, reg);
  for (std::int32_t i = -1; i <= static_cast<std::int32_t>(std::min<std::uint32_t>(n, 64)); ++i) {
    FormatEntry f{2, kTymedIstream, i};
    const auto r = obj.GetData(&f, {});
    const bool valid = i >= 0 && static_cast<std::uint32_t>(i) < n &&
                       !(*g)[d.index_map[static_cast<std::size_t>(i)]].directory;
    if ((r.code == kS_OK) != valid) std::abort();
    if (!valid && r.code != kDV_E_LINDEX) std::abort();
  }
  return 0;
}
