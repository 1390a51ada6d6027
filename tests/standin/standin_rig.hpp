#pragma once
// The viewer stand-in (tools/zv-client) as the desktop application runs it, for the tests
// that drive it against real hosts: a child with its own home (journal, settings, key), the
// PIN in its environment, its standard output read line by line, its standard error kept in
// a file, commands written to its standard input, and its window's screen saved as a PNG.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zv/client_shell/protocol.hpp"
#include "zv/platform/x11_display.hpp"
#include "zv/probe/picture_files.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::standin::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every line the stand-ins of a test run printed goes into this file as well, one run after
// the other: the corpus the viewer-output decoder is checked against.
inline fs::path corpus_file() {
  return fs::path(ZV_STANDIN_CORPUS);
}

class StandIn {
 public:
  // `home`: the viewer's own folder (journal in .config/zv, settings and key in
  // .local/share/zv); `display`: its X display (empty: none); `env`: more variables.
  StandIn(const fs::path& home, std::vector<std::string> args, const std::string& display,
          std::optional<std::string> pin, std::vector<std::string> env = {})
      : err_path_(home / ("stderr-" + std::to_string(++count_) + ".txt")) {
    fs::create_directories(home);
    std::vector<std::string> argv{"/bin/sh", "-c", "exec 2>\"$0\"; exec \"$@\"", err_path_.string(),
                                  ZV_CLIENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    zv::testing::ChildProcess::Options opt;
    opt.pipes = true;
    opt.quiet = false;
    opt.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
               "XDG_DATA_HOME=" + (home / ".local" / "share").string(), "DISPLAY=" + display};
    if (pin) opt.env.push_back("ZV_CLIENT_PIN=" + *pin);
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    // Variables of the test's own environment that would change the viewer's run.
    if (!pin) argv.insert(argv.begin(), {"env", "-u", "ZV_CLIENT_PIN"});
    if (auto c = zv::testing::ChildProcess::spawn(argv, opt)) child_ = std::move(*c);
    child_.keep_reading();
  }
  // Every line the viewer printed is one the desktop application's decoder can use (the
  // flood knob's line is too long by design), and goes into the corpus.
  ~StandIn() {
    if (!exit_) child_.stop(SIGKILL);
    std::ofstream corpus(corpus_file(), std::ios::app);
    for (const auto& l : lines_) {
      if (l.size() > client_shell::kMaxViewerLine) continue;
      EXPECT_FALSE(
          std::holds_alternative<client_shell::Unrecognized>(client_shell::decode_viewer_line(l)))
          << "the application cannot read: " << l;
      corpus << l << "\n";
    }
  }

  pid_t pid() const { return child_.pid(); }
  const std::vector<std::string>& lines() const { return lines_; }

  bool send(const std::string& line) {
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    return child_.write_line(line);
  }
  void close_input() { child_.close_input(); }

  // Reads until a line matches `re` (searched anywhere in the line) that no wait took yet,
  // among the lines from index `from` on; that line.
  std::optional<std::string> wait_match(const std::string& re, std::chrono::milliseconds limit,
                                        std::size_t from = 0) {
    const std::regex want(re);
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (std::regex_search(lines_[i], want) && !taken_.contains(i)) {
        taken_.insert(i);
        last_ = i;
        return lines_[i];
      }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exit_ && std::chrono::steady_clock::now() < until) {
      if (auto l = child_.read_line(200ms)) {
        lines_.push_back(*l);
        if (std::regex_search(*l, want)) {
          taken_.insert(lines_.size() - 1);
          last_ = lines_.size() - 1;
          return *l;
        }
      } else {
        exit_ = child_.wait(0ms);
      }
    }
    return std::nullopt;
  }
  // Reads until a line starts with `prefix`.
  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds limit,
                                       std::size_t from = 0) {
    return wait_match("^" + escape(prefix), limit, from);
  }
  // The index of the line the last successful wait returned.
  std::size_t last_index() const { return last_; }

  // Reads to the end (at most `limit`; then the child is killed); the exit status.
  std::optional<int> finish(std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exit_ && std::chrono::steady_clock::now() < until) {
      if (auto l = child_.read_line(200ms))
        lines_.push_back(*l);
      else
        exit_ = child_.wait(0ms);
    }
    while (auto l = child_.read_line(50ms)) lines_.push_back(*l);
    if (!exit_) child_.stop(SIGKILL);
    return exit_;
  }

  bool printed(std::string_view prefix) const {
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::string> err_lines() const {
    std::vector<std::string> out;
    std::ifstream in(err_path_);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  // The last "Error:" line of standard error; empty when there is none.
  std::string error_line() const {
    std::string last;
    for (const auto& l : err_lines())
      if (l.starts_with("Error:")) last = l;
    return last;
  }
  std::string story() const {
    std::string s = "stand-in stdout (exit " + std::to_string(exit_.value_or(-1)) + "):\n";
    for (const auto& l : lines_) s += l + "\n";
    s += "stderr:\n";
    for (const auto& l : err_lines()) s += l + "\n";
    return s;
  }

  static std::string escape(std::string_view s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(s), special, R"(\$&)");
  }

 private:
  inline static int count_ = 0;
  fs::path err_path_;
  zv::testing::ChildProcess child_;
  std::vector<std::string> lines_;
  std::set<std::size_t> taken_;
  std::size_t last_ = 0;
  std::optional<int> exit_;
};

// The value of `key=` in a tagged line ("" when absent).
inline std::string item(const std::string& line, const std::string& key) {
  const std::regex re("(^| )" + key + "=([^ ]*)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[2].str() : std::string();
}

// The whole screen of `display` saved as a PNG at `path`; the number of distinct colours in
// `rect` (0 when the screen could not be read).
inline std::size_t save_screen(const std::string& display, const fs::path& path,
                               platform::x11::Rect rect) {
  auto c = platform::x11::Connection::open(display);
  if (!c) return 0;
  auto info = c->screen_info();
  if (!info) return 0;
  std::vector<std::uint8_t> bgrx(std::size_t{info->width} * info->height * 4);
  if (!c->read_image({0, 0, info->width, info->height}, bgrx.data(), std::size_t{info->width} * 4))
    return 0;
  std::vector<std::uint8_t> rgb(std::size_t{info->width} * info->height * 3);
  for (std::size_t i = 0; i < std::size_t{info->width} * info->height; ++i) {
    rgb[i * 3] = bgrx[i * 4 + 2];
    rgb[i * 3 + 1] = bgrx[i * 4 + 1];
    rgb[i * 3 + 2] = bgrx[i * 4];
  }
  fs::create_directories(path.parent_path());
  if (!probe::write_rgb_png(path, info->width, info->height, rgb)) return 0;
  std::set<std::uint32_t> colours;
  for (std::uint32_t y = rect.y; y < rect.y + rect.height && y < info->height; ++y)
    for (std::uint32_t x = rect.x; x < rect.x + rect.width && x < info->width; ++x) {
      const std::uint8_t* p = &bgrx[(std::size_t{y} * info->width + x) * 4];
      colours.insert(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16);
    }
  return colours.size();
}

}  // namespace zv::standin::testing
