#pragma once
// Requests to the app-mode host as "ZVCTL " lines on its standard input, and the Quit line that
// ends it.
//
// Each message is encoded outside any lock (serialize_request, then "ZVCTL " and its text in
// a buffer of exactly that size); the line and then one line feed are written under the lock
// of the child's standard input, so the lines of concurrent senders arrive whole and one after
// the other. The frame and the line are zeroed over their whole capacity on every path. A
// write to a child that has gone fails with EPIPE, never the signal SIGPIPE.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "zv/control/request.hpp"
#include "zv/platform/unique_fd.hpp"

namespace corvane::app_host {

// The translation key of a message that did not reach the app-mode host (no arguments; in
// English "The host is not responding").
inline constexpr std::string_view kNoAnswerKey = "apphost.no_answer";

// The translation key of a line whose write failed, with the system's error as {error} (in
// English "The host is not responding: {error}").
inline constexpr std::string_view kWriteFailedKey = "apphost.write_failed";

// Why a line did not go out: the translation key "apphost.no_answer" (no pipe left), the key
// "apphost.write_failed" with the system's error of the write (a child that has gone:
// "Broken pipe (os error 32)"), or a plain text to show as it is (a request that does not
// encode: "длина кадра вне 1..=65536" or "неверный JSON-объект"). The keyed forms become the
// application's keyed message, the text form a plain one.
struct CtlLineFailure {
  enum class Kind : std::uint8_t { Key, Text };
  Kind kind = Kind::Key;
  std::string text;
  std::string error;  // the write's system error (apphost.write_failed)

  static CtlLineFailure no_answer() { return {Kind::Key, std::string(kNoAnswerKey), {}}; }
  static CtlLineFailure write_failed(std::string error) {
    return {Kind::Key, std::string(kWriteFailedKey), std::move(error)};
  }
  static CtlLineFailure plain(std::string text) { return {Kind::Text, std::move(text), {}}; }
  bool operator==(const CtlLineFailure&) const = default;
};

// The standard input of one running app-mode host as its senders share it: the pipe (absent
// once closed) under a lock, the number the next message takes, and the flag the stop sets
// before the Quit goes out. The record of the running child holds one and fills it with the
// child's pipe.
class AppHostInput {
 public:
  // `pipe`: the write end of the child's standard input; `next_id`: the first message number.
  explicit AppHostInput(zv::platform::UniqueFd pipe = {}, std::uint32_t next_id = 1) noexcept;
  AppHostInput(const AppHostInput&) = delete;
  AppHostInput& operator=(const AppHostInput&) = delete;

  // The number of a new message: the counter's value, the counter one more (after 2^32 - 1
  // it starts again at 0). The caller puts it into the request it sends.
  std::uint32_t take_id() noexcept { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  // The number the next message will take.
  std::uint32_t next_id() const noexcept { return next_id_.load(std::memory_order_relaxed); }

  void set_stopping() noexcept { stopping_.store(true, std::memory_order_release); }
  bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

  // False once the pipe is closed.
  bool is_open() const;
  // Takes the pipe out and closes it, so that the child reads the end of its input; every
  // later line fails with "apphost.no_answer" without writing.
  void close();

 private:
  friend std::expected<void, CtlLineFailure> write_ctl_line(const zv::control::Request&,
                                                            AppHostInput&);
  friend void send_app_host_quit(AppHostInput&);

  // The line, then one line feed, under the lock; no_answer without a pipe, write_failed when
  // a write failed (part of the line may have gone out; the pipe stays).
  std::expected<void, CtlLineFailure> send_line(std::span<const std::uint8_t> line);

  mutable std::mutex mu_;
  zv::platform::UniqueFd pipe_;
  std::atomic<std::uint32_t> next_id_;
  std::atomic<bool> stopping_{false};
};

// Sends `request` (its "id" already taken from `child`) as one line. Blocks while the child
// does not read; no time limit of its own.
std::expected<void, CtlLineFailure> write_ctl_line(const zv::control::Request& request,
                                                   AppHostInput& child);

// Asks the child to quit: {"id":N,"type":"Quit"} with N taken from the counter, written when
// the pipe is there; then the pipe is taken out and closed whatever happened. Reports nothing
// (the body of the "app-host-quit" thread, which holds its own reference to the child).
void send_app_host_quit(AppHostInput& child);

}  // namespace corvane::app_host
