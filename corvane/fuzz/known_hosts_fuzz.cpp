// libFuzzer target: the viewer's journal known_hosts.toml as anyone may have written it, read and
// pruned by a forget on a temporary file. The input is the journal's text, optionally followed by
// a NUL and the host key to forget. What must hold: reading never fails; a forget that reports a
// rewrite leaves a journal that parses, whose leading comment lines come first, without any
// spelling of the host and with every other string entry as it was; a forget that reports nothing
// to remove, or a failure, leaves the file byte for byte.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "corvane/settings/host_key.hpp"
#include "corvane/settings/known_hosts.hpp"
#include "run_folder.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& folder() {
  static const corvane::fuzzing::RunFolder run("known-hosts-fuzz");
  return run.path();
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::settings;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string key(nul == std::string_view::npos ? std::string_view("id:1")
                                                      : input.substr(nul + 1));
  const KnownHosts before = parse_known_hosts_text(text);
  (void)known_fingerprint(before, key);
  (void)changed_fingerprint(before, key, "ZV1-0000");

  const fs::path journal = folder() / "known_hosts.toml";
  {
    std::ofstream out(journal, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const auto forgot = forget_known_host(journal, key);
  const std::string after = read_all(journal);
  if (!forgot || !*forgot) {
    check(after == text);
    return 0;
  }
  KnownHosts want;
  for (const auto& [k, v] : before) {
    if (!same_host_key(k, key)) want.emplace(k, v);
  }
  check(parse_known_hosts_text(after) == want);
  // The leading comment lines of the text as read start the new one.
  std::size_t i = 0, j = 0;
  while (i < text.size()) {
    std::size_t end = text.find('\n', i);
    std::string_view line =
        text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '#') break;
    check(std::string_view(after).substr(j, line.size()) == line);
    j += line.size() + 1;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  check(!fs::exists(folder() / "known_hosts.toml.corvane-tmp"));
  return 0;
}
