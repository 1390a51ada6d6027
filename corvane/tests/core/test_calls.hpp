#pragma once
// Page calls for the dispatcher's tests: a window, a responder that records the answers in
// the order they came, and a dispatcher on its own states.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/dispatcher.hpp"
#include "zv/control/json_reader.hpp"

namespace corvane::calls {

struct Answered {
  bool ok = false;
  std::string json;
};

// Records the answers of the calls, in the order they came.
struct Answers {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Answered>> got;

  void add(std::string tag, Answered a) {
    std::lock_guard lk(mutex);
    got.emplace_back(std::move(tag), std::move(a));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

class TestResponder : public Responder {
 public:
  TestResponder(Answers& answers, std::string tag) : answers_(answers), tag_(std::move(tag)) {}
  void answer(bool ok, std::string json) override { answers_.add(tag_, {ok, std::move(json)}); }

 private:
  Answers& answers_;
  std::string tag_;
};

class TestWindow : public AppWindow {
 public:
  explicit TestWindow(std::string label, bool webview = true)
      : label_(std::move(label)), webview_(webview) {}
  std::string_view label() const override { return label_; }
  bool shows_webview() const override { return webview_; }

 private:
  std::string label_;
  bool webview_;
};

inline zv::control::Json args(std::string_view text) {
  auto j = zv::control::parse_json_text(text);
  EXPECT_TRUE(j) << text;
  return j ? std::move(*j) : zv::control::Json::object();
}

class CallTest : public ::testing::Test {
 protected:
  Invocation call(CommandId id, std::string_view payload, std::string tag = "",
                  std::shared_ptr<AppWindow> window = std::make_shared<TestWindow>("main")) {
    return Invocation(id, std::move(window), args(payload),
                      std::make_unique<TestResponder>(answers, tag.empty() ? "call" : tag));
  }
  Answered last() {
    std::lock_guard lk(answers.mutex);
    EXPECT_FALSE(answers.got.empty());
    return answers.got.empty() ? Answered{} : answers.got.back().second;
  }
  // Dispatches one call and gives its answer (a task's too, once it came).
  Answered run(CommandId id, std::string_view payload,
               std::shared_ptr<AppWindow> window = std::make_shared<TestWindow>("main")) {
    std::size_t before;
    {
      std::lock_guard lk(answers.mutex);
      before = answers.got.size();
    }
    dispatcher.dispatch(call(id, payload, "", std::move(window)));
    EXPECT_TRUE(answers.wait_for(before + 1)) << command_name(id);
    return last();
  }

  States states;
  Dispatcher dispatcher{states};
  Answers answers;
};

}  // namespace corvane::calls
