// zv-b3sum and the library against the independent `b3sum` tool on random files, in
// every mode and with extended output.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hex.hpp"
#include "zv/blake3/blake3.hpp"
#include "zv/testing/shared.hpp"

namespace fs = std::filesystem;
namespace b3 = zv::blake3;

namespace {

// Runs a command through the shell and returns its standard output, or nullopt when
// it did not exit with 0.
std::optional<std::string> run(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

std::string quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

bool have_b3sum() {
  return run("b3sum --version >/dev/null 2>&1").has_value();
}

void write_random(const fs::path& p, std::size_t n, std::uint32_t seed) {
  std::vector<char> data(n);
  std::mt19937 rng(seed);
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(n));
}

}  // namespace

class B3sumPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_b3sum()) GTEST_SKIP() << "b3sum is not installed (scripts/setup installs it)";
    std::ofstream(dir_ / "key", std::ios::binary).write("whats the Elvish word for friend", 32);
  }
  zv::testing::TempDir dir_;
};

// Same lines from both tools for every mode and several output lengths, on file sizes
// around block, chunk and wide-subtree boundaries and a 64 MiB file.
TEST_F(B3sumPeer, SameLinesForEveryModeAndLength) {
  const std::size_t sizes[] = {0, 1, 64, 1024, 1025, 8 * 1024 + 3, (64 << 10) + 1, (1 << 20) + 7};
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    files.push_back(dir_ / ("f" + std::to_string(sizes[i])));
    write_random(files.back(), sizes[i], static_cast<std::uint32_t>(i + 1));
  }
  std::string names;
  for (const auto& f : files) names += " " + quote(f);
  const std::string key = " < " + quote(dir_ / "key");
  struct Case {
    std::string args;
    std::string input;
  };
  const Case cases[] = {
      {"", ""},
      {"--length 1", ""},
      {"--length 200", ""},
      {"--keyed", key},
      {"--keyed --length 65", key},
      {"--derive-key 'zv test context 2026'", ""},
      {"--derive-key '' --length 33", ""},
      {"--no-names", ""},
      // Files read through a buffer instead of mapped.
      {"--no-mmap", ""},
      {"--no-mmap --keyed", key},
  };
  auto compare = [](const Case& c, const std::string& names) {
    auto want = run("b3sum --num-threads 1 " + c.args + names + c.input);
    auto got = run(std::string(ZV_B3SUM_PATH) + " --num-threads 1 " + c.args + names + c.input);
    ASSERT_TRUE(want) << c.args;
    ASSERT_TRUE(got) << c.args;
    EXPECT_EQ(*got, *want) << c.args;
  };
  for (const auto& c : cases) compare(c, names);

  // The large file once per mode: it is slow in a sanitizer build.
  const fs::path big = dir_ / "big";
  write_random(big, 64 << 20, 77);
  for (const auto& c : {cases[0], cases[3], cases[5], cases[8]}) compare(c, " " + quote(big));
}

// The library itself (not only the command) agrees with b3sum, fed in uneven pieces.
TEST_F(B3sumPeer, LibraryAgreesInEveryMode) {
  const fs::path f = dir_ / "data";
  constexpr std::size_t n = 3 * 1024 * 1024 + 11;
  write_random(f, n, 99);
  std::vector<std::uint8_t> data(n);
  std::ifstream(f, std::ios::binary).read(reinterpret_cast<char*>(data.data()), n);
  b3::Key key;
  std::memcpy(key.data(), "whats the Elvish word for friend", 32);

  auto feed = [&](b3::Hasher h) {
    std::size_t step = 1;
    for (std::size_t pos = 0; pos < n;) {
      std::size_t take = std::min(step, n - pos);
      h.update(std::span(data).subspan(pos, take));
      pos += take;
      step = step * 3 + 1;
    }
    std::vector<std::uint8_t> out(100);
    h.finalize(out);
    return hex(out) + "  " + f.string() + "\n";
  };
  EXPECT_EQ(feed(b3::Hasher()),
            run("b3sum --num-threads 1 --length 100 " + quote(f)).value_or("b3sum failed"));
  EXPECT_EQ(feed(b3::Hasher::keyed(key)), run("b3sum --num-threads 1 --length 100 --keyed " +
                                              quote(f) + " < " + quote(dir_ / "key"))
                                              .value_or("b3sum failed"));
  EXPECT_EQ(feed(b3::Hasher::derive_key("ctx")),
            run("b3sum --num-threads 1 --length 100 --derive-key ctx " + quote(f))
                .value_or("b3sum failed"));
}

// Names with a backslash or a newline are escaped, and names that are not UTF-8 are
// shown with replacement characters, the same way.
TEST_F(B3sumPeer, EscapedNamesAndStandardInput) {
  const fs::path odd = dir_ / "a\\b\nc";
  write_random(odd, 10, 5);
  const char* names[] = {"a\\b\nc", "bad\xff\xfe", "cut\xe2\x82",
                         "mixed\xe2\x82\xac\xf0\x9f\x98x\xed\xa0\x80", "\xc0\xaf\xf4\x90\x80\x80"};
  for (const char* n : names) {
    const fs::path p = dir_ / n;
    write_random(p, 10, 5);
    const std::string args = " " + quote(p);
    EXPECT_EQ(run(std::string(ZV_B3SUM_PATH) + args).value_or("zv-b3sum failed"),
              run("b3sum" + args).value_or("b3sum failed"))
        << n;
  }
  const std::string in = " < " + quote(odd);
  EXPECT_EQ(run(std::string(ZV_B3SUM_PATH) + in).value_or("zv-b3sum failed"),
            run("b3sum" + in).value_or("b3sum failed"));
}

// A named pipe cannot be mapped: it is read as a stream, and its writer's bytes all arrive.
TEST_F(B3sumPeer, NamedPipeIsReadAsAStream) {
  const fs::path fifo = dir_ / "fifo";
  const fs::path data = dir_ / "data";
  ASSERT_TRUE(run("mkfifo " + quote(fifo)));
  write_random(data, (1 << 20) + 5, 3);
  const auto got = run("cat " + quote(data) + " > " + quote(fifo) + " & " + ZV_B3SUM_PATH +
                       " --no-names " + quote(fifo));
  EXPECT_EQ(got.value_or("zv-b3sum failed"),
            run("b3sum --no-names " + quote(data)).value_or("b3sum failed"));
}

// Refusals: a wrong-sized key, both modes at once, a missing file.
TEST_F(B3sumPeer, RefusesBadInvocations) {
  const std::string tool = ZV_B3SUM_PATH;
  const fs::path f = dir_ / "x";
  write_random(f, 3, 1);
  std::ofstream(dir_ / "short", std::ios::binary).write("short", 5);
  const std::string cases[] = {
      tool + " --keyed " + quote(f) + " < " + quote(dir_ / "short"),
      tool + " --keyed --derive-key c " + quote(f) + " < " + quote(dir_ / "key"),
      tool + " " + quote(dir_ / "missing"),
      tool + " --length x " + quote(f),
      tool + " --bogus " + quote(f),
  };
  for (const auto& c : cases) EXPECT_FALSE(run(c + " 2>/dev/null")) << c;
}
