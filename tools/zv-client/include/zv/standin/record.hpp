#pragma once
// The record file of a test (ZV_TEST_CLIENT_RECORD): one line per fact, appended at once, each
// after the milliseconds since the viewer started.
//
//   0 argv ["--connect","127.0.0.1:5000","--shell"]
//   0 pin present
//   3 stdin ui_text files.drop_hint Перетащите файлы
//   5120 stdin-eof
//   5121 exit 0
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zv::standin {

class Record {
 public:
  Record() = default;
  explicit Record(const std::optional<std::filesystem::path>& path);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record();

  void line(std::string_view text);

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace zv::standin
