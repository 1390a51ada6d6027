// A small mutation driver for a libFuzzer-style target, for builds without libFuzzer:
// starts from seed inputs (valid messages and probes), mutates them (bit flips, byte
// changes, insertions, deletions, truncation, splicing, length-field edits) and runs the
// target for the given time. Files given as arguments are run once each, as a corpus.
//
//   hotpath-fuzz [--seconds N] [--seed S] [FILE]...
//   hotpath-fuzz --write-seeds DIR    (writes the seed inputs as files, for a corpus)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "zv/proto/hotpath/messages.hpp"
#include "zv/proto/probe/probe.hpp"

// Feeds a fuzz target byte strings whose first byte is an area selector. seeds() builds the
// starting pool by hand; main() runs each of those once, then keeps copying a pool entry, passing
// it through mutate() and running it with run_one() until the time is up, putting some mutants
// back into the pool. run_one() records the current buffer in two globals before it calls the
// target, and save_finding() reads them when a signal or the AddressSanitizer death callback ends
// the process. The handlers therefore have to be installed before the first run_one().
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define ZV_FUZZ_DEATH_CALLBACK 1
#endif

namespace {

using Buf = std::vector<std::uint8_t>;
using namespace zv::proto;

// The braces matter here: Buf out{sel} is one byte holding sel, while parentheses would make sel
// zero bytes.
Buf with_selector(std::uint8_t sel, const Buf& b) {
  Buf out{sel};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Puts a three-byte header before the value: the tag, then the size as 16 bits, low byte first.
// Six bytes under tag 0x40 become 40 06 00 and then the six bytes. The value has to stay below
// 65536 bytes, because higher bits of the size are not written.
Buf length_prefixed(std::uint8_t tag, const Buf& value) {
  Buf b{tag, static_cast<std::uint8_t>(value.size()), static_cast<std::uint8_t>(value.size() >> 8)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Builds 16 seeds: one message stream, seven probes for each of the two roles, and one block of
// address fields. main() relies on this count when it replaces pool entries, so adding or removing
// a seed here means changing the 16 there.
std::vector<Buf> seeds() {
  std::vector<Buf> s;
  // A stream with one message of every kind.
  Buf stream;
  // The second number is the length of the whole message, tag included: {3, 4} gives 03 11 11 11.
  for (auto [tag, len] : std::initializer_list<std::pair<int, int>>{{1, 12},
                                                                    {2, 12},
                                                                    {3, 4},
                                                                    {4, 8},
                                                                    {5, 6},
                                                                    {7, 24},
                                                                    {8, 8},
                                                                    {9, 20},
                                                                    {10, 20},
                                                                    {32, 24},
                                                                    {33, 40},
                                                                    {34, 12},
                                                                    {37, 12},
                                                                    {38, 48},
                                                                    {39, 8}}) {
    Buf m(static_cast<std::size_t>(len), 0x11);
    m[0] = static_cast<std::uint8_t>(tag);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // Appends to the same stream, so the messages below follow the fixed-length ones within a single
  // seed.
  auto add = [&](const Buf& m) { stream.insert(stream.end(), m.begin(), m.end()); };
  add(length_prefixed(0x40, {1, 0, 2, 0, 'h', 'i'}));
  Buf fb(16, 0);
  fb[1] = 2;
  for (int blk = 0; blk < 2; ++blk) {
    Buf h = {0, 0, 3, 0, 1, 0, 0, 0, 0x40, 0x42, 0x0F, 0, 0x00, 0x80, 0xFF, 0x9F, 0x00, 0xC4, 0, 0};
    fb.insert(fb.end(), h.begin(), h.end());
  }
  add(length_prefixed(0x41, fb));
  add(length_prefixed(0x42, {10, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0}));
  add(length_prefixed(0x44, Buf(12, 2)));
  add(length_prefixed(0x46, {1, 2, 3}));
  add({0xC0, 5, 0, 3, 0, 0, 0, 8, 1, 2});
  s.push_back(with_selector(0, stream));

  // Probes in both roles, short with each address family, and long.
  for (std::uint8_t role : {0, 1}) {
    for (int family : {0, 4, 6}) {
      ProbeFields f;
      f.role = role;
      f.probe_type = 1;
      f.generation = 77;
      if (family == 4) f.address = SocketAddress::v4({10, 0, 0, 1}, 50000);
      if (family == 6)
        f.address =
            SocketAddress::v6({0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
      // The probe inputs are laid out as selector, then the opposite role (0 for 1, 1 for 0), then
      // the packet. The same bytes go out under selectors 1 and 2.
      Buf seed = {static_cast<std::uint8_t>(role ^ 1)};
      PathKey key{};
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = 0;
      Buf pkt(probe_long_size);
      // An encoding that fails counts as zero bytes, so the packet becomes empty and the seed is
      // just the selector and the role byte.
      const std::size_t n = encode_probe_packet(f, key, pkt).value_or(0);
      pkt.resize(n);
      seed.insert(seed.end(), pkt.begin(), pkt.end());
      s.push_back(with_selector(1, seed));
      s.push_back(with_selector(2, seed));
    }
    ProbeFields l;
    l.kind = probe_kind_long;
    l.role = role;
    Buf pkt(probe_long_size);
    (void)encode_probe_packet(l, PathKey{}, pkt);
    Buf seed = {static_cast<std::uint8_t>(role ^ 1)};
    seed.insert(seed.end(), pkt.begin(), pkt.end());
    s.push_back(with_selector(2, seed));
  }
  // Address fields and a relay report.
  Buf fields(56, 0);
  // These offsets are within the block; with the selector in front, each lies one byte further
  // into the input.
  fields[8] = 4;
  fields[9] = 0x50;
  fields[11] = 10;
  s.push_back(with_selector(3, fields));
  return s;
}

// The input being run, saved to a file when the run ends the process (a finding), so
// that it can be replayed: hotpath-fuzz FILE.
const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;

// Runs inside a signal handler or the sanitizer's death callback, when the heap may be damaged or
// locked. That is why it uses plain open and write with static strings, and no streams,
// std::string or allocation. It does nothing when no input has been run yet.
extern "C" void save_finding() {
  static const char name[] = "hotpath-fuzz-finding.bin";
  static const char msg[] = "hotpath-fuzz: находка сохранена в hotpath-fuzz-finding.bin\n";
  if (g_current == nullptr) return;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, g_current, g_current_size);
    ::close(fd);
    // The size of the array counts the closing NUL, which is left out of the message.
    ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
  }
}

extern "C" void on_abort(int sig) {
  save_finding();
  // Restoring the default action first lets the raised signal end the process, so the caller still
  // sees death by that signal. Without it, raise would lead back into this handler.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The globals point into b without copying it, so b has to stay alive and unchanged while the
// target runs.
int run_one(const Buf& b) {
  g_current = b.data();
  g_current_size = b.size();
  return LLVMFuzzerTestOneInput(b.data(), b.size());
}

// Applies one to four random edits in place. b must not be empty on entry, and no edit makes it
// empty. Apart from the selector case, edits touch only index 1 and up, so a mutant usually stays
// in its parent's area.
void mutate(Buf& b, std::mt19937_64& rng, const std::vector<Buf>& pool) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 9) {
      case 0:
        if (b.size() > 1) b[1 + pick(b.size() - 1)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (b.size() > 1) b[1 + pick(b.size() - 1)] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // interesting byte values
        static constexpr std::uint8_t vals[] = {0,    1,    0x3F, 0x40, 0x7F, 0x80, 0xC0,
                                                0xFE, 0xFF, 8,    9,    12,   16};
        if (b.size() > 1) b[1 + pick(b.size() - 1)] = vals[pick(std::size(vals))];
        break;
      }
      // The position runs from 1 to b.size(), so a byte can also be appended at the end. The size
      // limit stops mutants that return to the pool from growing without bound.
      case 3:
        if (b.size() < 4096)
          b.insert(b.begin() + 1 + static_cast<std::ptrdiff_t>(pick(b.size())),
                   static_cast<std::uint8_t>(rng()));
        break;
      case 4:
        if (b.size() > 2) b.erase(b.begin() + 1 + static_cast<std::ptrdiff_t>(pick(b.size() - 1)));
        break;
      case 5:
        // The new size is 1 to the current size, so at least the selector remains; drawing the
        // current size changes nothing.
        if (b.size() > 1) b.resize(1 + pick(b.size()));
        break;
      case 6: {  // splice in a piece of another seed
        const Buf& o = pool[pick(pool.size())];
        if (o.size() > 1 && b.size() < 4096) {
          const std::size_t from = 1 + pick(o.size() - 1);
          // Takes at most 64 bytes and never reads past the end of the other entry: with a size of
          // 10 and from = 8, the length is 1 or 2. b is a separate copy, so inserting into it
          // cannot invalidate the iterators into o.
          const std::size_t len = 1 + pick(std::min<std::size_t>(o.size() - from, 64));
          b.insert(b.begin() + 1 + static_cast<std::ptrdiff_t>(pick(b.size())),
                   o.begin() + static_cast<std::ptrdiff_t>(from),
                   o.begin() + static_cast<std::ptrdiff_t>(from + len));
        }
        break;
      }
      case 7:  // change the area selector
        if (!b.empty()) b[0] = static_cast<std::uint8_t>(rng());
        break;
      default:  // write a 16- or 32-bit little-endian value somewhere (length fields)
        if (b.size() > 5) {
          // The last possible position is size - 5, so even the four-byte write ends inside the
          // buffer: with 6 bytes, at is 1 and the write covers 1 to 4.
          const std::size_t at = 1 + pick(b.size() - 5);
          // About two times in three the value is below 80, close to real message lengths;
          // otherwise it is any 32-bit number. A value of 300 is written as 2C 01.
          const std::uint32_t v = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() : rng() % 80);
          b[at] = static_cast<std::uint8_t>(v);
          b[at + 1] = static_cast<std::uint8_t>(v >> 8);
          if (rng() & 1) {
            b[at + 2] = static_cast<std::uint8_t>(v >> 16);
            b[at + 3] = static_cast<std::uint8_t>(v >> 24);
          }
        }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::uint64_t seed = std::random_device{}();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last, without its value, fails this test and ends up being treated as a file
    // name.
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--write-seeds" && i + 1 < argc) {
      // Acts at once and returns, so arguments after the directory are not looked at. The
      // directory has to exist, as ofstream does not create one.
      const std::string dir = argv[++i];
      const auto all = seeds();
      for (std::size_t n = 0; n < all.size(); ++n) {
        std::ofstream out(dir + "/seed-" + std::to_string(n), std::ios::binary);
        out.write(reinterpret_cast<const char*>(all[n].data()),
                  static_cast<std::streamsize>(all[n].size()));
      }
      return 0;
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      files.push_back(a);
    }
  }
  // Replay calls the target directly and returns before the handlers are installed, so replaying a
  // saved finding does not overwrite it. An empty file reaches the target as an input of size 0.
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      Buf b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    std::printf("hotpath-fuzz: %zu входов проверено\n", files.size());
    return 0;
  }

  std::printf("hotpath-fuzz: зерно %llu, %.0f с\n", static_cast<unsigned long long>(seed), seconds);
  // Buffered output is lost when a signal kills the process, and the seed is needed to repeat the
  // sequence of mutants.
  std::fflush(stdout);
  std::signal(SIGABRT, on_abort);
  std::signal(SIGSEGV, on_abort);
#ifdef ZV_FUZZ_DEATH_CALLBACK
  // AddressSanitizer can end the process after its report without raising a signal handled above,
  // so the input is saved from its own callback as well.
  __sanitizer_set_death_callback(save_finding);
#endif
  std::mt19937_64 rng(seed);
  std::vector<Buf> pool = seeds();
  // The unmodified seeds run even when the time given is zero.
  for (const auto& s : pool) run_one(s);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  // The clock is read once per 256 runs, which keeps its cost low; the run can therefore go past
  // its end by up to one batch.
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 256; ++batch) {
      // Works on a copy, so the pool entry stays as it was. The copy is moved into the pool only
      // after its run, since run_one() needs the buffer.
      Buf b = pool[rng() % pool.size()];
      mutate(b, rng, pool);
      run_one(b);
      ++runs;
      // Keep some mutants as new starting points, bounded.
      if (rng() % 64 == 0) {
        if (pool.size() < 512) {
          pool.push_back(std::move(b));
        } else {
          // Entries 0 to 15 are the original seeds and are never replaced. With the pool full at
          // 512, the index falls between 16 and 511.
          pool[16 + rng() % (pool.size() - 16)] = std::move(b);
        }
      }
    }
  }
  std::printf("hotpath-fuzz: %llu прогонов без находок\n", static_cast<unsigned long long>(runs));
  return 0;
}
