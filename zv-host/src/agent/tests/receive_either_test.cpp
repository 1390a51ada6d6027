#include "agent/receive_either.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zv::host::agent {
namespace {

using namespace std::chrono_literals;
using runtime::RecvStatus;
using Clock = std::chrono::steady_clock;

TEST(ReceiveEither, TheFirstChannelToDeliverEndsTheWait) {
  runtime::Channel<int> numbers(2);
  runtime::Channel<std::string> words(2);
  ReceiveEither<int, std::string> either;
  std::jthread sender([&] {
    std::this_thread::yield();
    (void)words.send(std::string("wake"));
  });
  const auto start = Clock::now();
  auto r = either.wait(numbers, words, start + 10s);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_EQ(r.second.status, RecvStatus::value);
  EXPECT_EQ(*r.second, "wake");
  EXPECT_EQ(r.first.status, RecvStatus::stopped);
  EXPECT_FALSE(r.timed_out());
  // The cancelled receive took nothing: a number sent now is still there.
  ASSERT_TRUE(numbers.try_send(7));
  auto again = either.wait(numbers, words, Clock::now() + 10s);
  ASSERT_EQ(again.first.status, RecvStatus::value);
  EXPECT_EQ(*again.first, 7);
}

TEST(ReceiveEither, ItemsWaitingOnBothSidesAreBothReturned) {
  runtime::Channel<int> numbers(2);
  runtime::Channel<std::string> words(2);
  ASSERT_TRUE(numbers.try_send(1));
  ASSERT_TRUE(words.try_send(std::string("a")));
  ReceiveEither<int, std::string> either;
  auto r = either.wait(numbers, words, Clock::now() + 10s);
  ASSERT_EQ(r.first.status, RecvStatus::value);
  ASSERT_EQ(r.second.status, RecvStatus::value);
  EXPECT_EQ(numbers.size() + words.size(), 0u);
}

TEST(ReceiveEither, DeadlineAndClosedChannels) {
  runtime::Channel<int> numbers(2);
  runtime::Channel<std::string> words(2);
  ReceiveEither<int, std::string> either;
  const auto start = Clock::now();
  auto r = either.wait(numbers, words, start + 20ms);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(r.timed_out());
  words.close();
  auto c = either.wait(numbers, words, Clock::now() + 10s);
  EXPECT_EQ(c.second.status, RecvStatus::closed);
  EXPECT_EQ(c.first.status, RecvStatus::stopped);
}

}  // namespace
}  // namespace zv::host::agent
