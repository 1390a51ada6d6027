#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane/session/viewer_output.hpp"
#include "corvane/session/viewer_process.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/tmpfs.hpp"

namespace corvane::session {
namespace {

using namespace std::chrono_literals;
using Kind = ViewerOutput::Kind;

constexpr FileTime kAt = 133859775030420000;  // 2025-03-09T07:05:03.042Z

struct Pipe {
  zv::platform::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// One reader over the bytes `input` (written, then the pipe closed), run to its end here.
struct ReaderRun {
  std::shared_ptr<ViewerOutputChannel> output = std::make_shared<ViewerOutputChannel>(4096);
  std::shared_ptr<WakeChannel> wake = std::make_shared<WakeChannel>(1);
  std::shared_ptr<ViewerLogState> log = std::make_shared<ViewerLogState>();
  std::vector<ViewerOutput> got;

  ReaderSetup setup(zv::platform::UniqueFd fd, Kind kind = Kind::Stdout, char tag = 'O') {
    return ReaderSetup{
        output, wake, log, kind, std::move(fd), tag, std::make_shared<ReadersRunning>(), [] {
          return kAt;
        }};
  }
  void drain() {
    while (auto m = output->try_recv()) got.push_back(std::move(*m));
  }
};

// The messages and the log of one stream.
std::pair<std::vector<ViewerOutput>, std::string> read_stream(const std::string& input,
                                                              bool with_log = true) {
  zv::testing::TempDir dir;
  ReaderRun r;
  if (with_log)
    r.log->file.reset(::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  Pipe p;
  std::jthread writer([&, fd = std::move(p.write)]() mutable {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  });
  read_viewer_output(r.setup(std::move(p.read)), {});
  writer.join();
  r.drain();
  return {r.got, with_log ? zv::testing::read_file(dir / "log") : std::string()};
}

std::vector<std::string> texts(const std::vector<ViewerOutput>& got) {
  std::vector<std::string> out;
  for (const auto& m : got) out.push_back(m.kind == Kind::Closed ? "<closed>" : m.text);
  return out;
}

TEST(ViewerOutput, LinesAsTheLogAndThePumpGetThem) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string input;
    V sent;
    std::string logged;
  } const cases[] = {
      {"CR LF", "abc\r\n", {"abc", "<closed>"}, "O 2025-03-09T07:05:03.042Z abc\n"},
      {"LF", "abc\n", {"abc", "<closed>"}, "O 2025-03-09T07:05:03.042Z abc\n"},
      {"a bare CR LF", "\r\n", {"", "<closed>"}, "O 2025-03-09T07:05:03.042Z \n"},
      {"trailing blanks and a tab are logged, not sent",
       "x  \t\n",
       {"x", "<closed>"},
       "O 2025-03-09T07:05:03.042Z x  \t\n"},
      {"one CR only", "a\r\r\n", {"a", "<closed>"}, "O 2025-03-09T07:05:03.042Z a\r\n"},
      {"a last unfinished line",
       "one\ntwo",
       {"one", "two", "<closed>"},
       "O 2025-03-09T07:05:03.042Z one\nO 2025-03-09T07:05:03.042Z two\n"},
      {"U+FFFD for an ill-formed part",
       "\xC3(\n",
       {"\uFFFD(", "<closed>"},
       "O 2025-03-09T07:05:03.042Z \uFFFD(\n"},
      {"nothing", "", {"<closed>"}, ""},
  };
  for (const auto& c : cases) {
    const auto [got, log] = read_stream(c.input);
    EXPECT_EQ(texts(got), c.sent) << c.what;
    EXPECT_EQ(log, c.logged) << c.what;
  }
}

TEST(ViewerOutput, LongLinesAreOneMessageAndBounded) {
  const std::string long_line(20000, 'y');
  auto [got, log] = read_stream(long_line + "\nend\n", false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, long_line) << "more than the 8192-byte buffer, still one line";
  EXPECT_EQ(got[1].text, "end");

  const std::string huge(1 << 20, 'z');
  std::tie(got, log) = read_stream(huge + "\nafter\n", false);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text.size(), kMaxLineBytes) << "cut, the rest of the line dropped";
  EXPECT_EQ(got[1].text, "after");
}

TEST(ViewerOutput, TheSplitterFedInPieces) {
  LineSplitter s(4);
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view l) { lines.emplace_back(l); };
  s.feed("ab", keep);
  s.feed("cdef\ngh", keep);
  s.feed("\n\n", keep);
  s.feed("xyz", keep);
  s.finish(keep);
  s.finish(keep);
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "gh", "", "xyz"}));
}

TEST(ViewerOutput, AFullDiskGivesOneNoticeForBothReaders) {
  ReaderRun r;
  r.log->file.reset(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(r.log->file);
  Pipe out, err;
  ASSERT_EQ(::write(out.write.get(), "a\nb\n", 4), 4);
  ASSERT_EQ(::write(err.write.get(), "c\n", 2), 2);
  out.write.reset();
  err.write.reset();
  read_viewer_output(r.setup(std::move(out.read)), {});
  read_viewer_output(r.setup(std::move(err.read), Kind::Stderr, 'E'), {});
  r.drain();
  ASSERT_EQ(r.got.size(), 6u);
  EXPECT_EQ(r.got[0].kind, Kind::Stderr);
  EXPECT_EQ(r.got[0].text,
            "Не удалось сохранить лог клиента: No space left on device (os error 28)");
  EXPECT_EQ(texts(r.got),
            (std::vector<std::string>{r.got[0].text, "a", "b", "<closed>", "c", "<closed>"}))
      << "one notice, and every line still arrives";
  EXPECT_EQ(r.wake->size(), 1u) << "one pending wake-up stands for all of them";
}

TEST(ViewerOutput, AFullDiskUnderTheLogFolder) {
  zv::testing::TempDir dir;
  const auto run = zv::testing::run_with_tmpfs(dir / "disk", 64 << 10, [&] {
    auto opened = open_viewer_log(dir / "disk" / "client-logs", kAt);
    if (!opened) return 1;
    ReaderRun r;
    r.log->file = std::move(opened->file);
    Pipe p;
    const std::string line(1000, 'q');
    std::jthread writer([&, fd = std::move(p.write)] {
      for (int i = 0; i < 200; ++i)
        if (::write(fd.get(), (line + "\n").data(), line.size() + 1) <= 0) return;
    });
    read_viewer_output(r.setup(std::move(p.read), Kind::Stdout), {});
    writer.join();
    r.drain();
    int notices = 0, lines = 0;
    for (const auto& m : r.got) {
      if (m.kind == Kind::Stderr && m.text.starts_with("Не удалось сохранить лог клиента: "))
        ++notices;
      if (m.kind == Kind::Stdout) ++lines;
    }
    return notices == 1 && lines == 200 ? 0 : 2;
  });
  if (run.skipped) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.status, 0) << "one notice, and all 200 lines";
}

TEST(ViewerOutput, AStoppedReaderEndsThoughItsPipeStaysOpen) {
  ReaderRun r;
  Pipe p;  // the write end stays open, as a child of the viewer would hold it
  ASSERT_EQ(::write(p.write.get(), "early\n", 6), 6);
  auto running = std::make_shared<ReadersRunning>();
  running->started();
  ReaderSetup setup = r.setup(std::move(p.read));
  setup.running = running;
  auto thread = zv::runtime::EdgeThread::start(
      {.name = "zv-client-shell-reader"}, [setup = std::move(setup)](std::stop_token stop) mutable {
        read_viewer_output(std::move(setup), stop);
      });
  ASSERT_TRUE(thread);
  EXPECT_FALSE(running->wait_for(100ms)) << "it waits on the pipe";
  const auto start = std::chrono::steady_clock::now();
  thread->request_stop();
  EXPECT_TRUE(running->wait_for(5s));
  thread->join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  r.drain();
  EXPECT_EQ(texts(r.got), (std::vector<std::string>{"early", "<closed>"}));
}

TEST(ViewerOutput, AFullChannelHoldsTheReaderBack) {
  ReaderRun r;
  r.output = std::make_shared<ViewerOutputChannel>(2);
  Pipe p;
  std::string many;
  for (int i = 0; i < 50; ++i) many += std::to_string(i) + "\n";
  ASSERT_EQ(::write(p.write.get(), many.data(), many.size()), static_cast<ssize_t>(many.size()));
  p.write.reset();
  auto thread = zv::runtime::EdgeThread::start(
      {.name = "zv-client-shell-reader"},
      [setup = r.setup(std::move(p.read))](std::stop_token stop) mutable {
        read_viewer_output(std::move(setup), stop);
      });
  ASSERT_TRUE(thread);
  std::vector<std::string> got;
  while (got.empty() || got.back() != "<closed>") {
    auto m = r.output->recv(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(m);
    got.push_back(m->kind == Kind::Closed ? "<closed>" : m->text);
  }
  thread->join();
  ASSERT_EQ(got.size(), 51u) << "nothing lost";
  EXPECT_EQ(got[49], "49");
}

TEST(ViewerOutput, LinesToTheViewerAndAViewerThatStopsReading) {
  Pipe p;
  ViewerProcess v;
  v.timings.write_timeout = 200ms;
  ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
  ASSERT_GE(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 4096);
  v.input = std::move(p.write);
  EXPECT_TRUE(write_viewer_line(v, "  ui_text files.drop_hint Drop here \r\n"));
  EXPECT_TRUE(write_viewer_line(v, ""));
  write_quit_once(v, std::chrono::steady_clock::now());
  write_quit_once(v, std::chrono::steady_clock::now());
  char buf[256] = {};
  const ssize_t n = ::read(p.read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "ui_text files.drop_hint Drop here\n\nquit\n")
      << "trimmed, one line feed, never a carriage return; one quit";

  // Nobody reads: the line fails within its time, and the pipe counts as broken after it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_viewer_line(v, std::string(20000, 'x')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(v.input_broken);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_viewer_line(v, "volume 5"));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 50ms);
}

TEST(ViewerOutput, TheUiTextLinesForTheViewer) {
  const auto ru = viewer_ui_text_lines(i18n::Lang::ru);
  ASSERT_EQ(ru.size(), 2u);
  EXPECT_EQ(ru[0], "ui_text files.drop_hint Перетащите файлы сюда, чтобы отправить их на хост");
  EXPECT_EQ(ru[1], "ui_text files.pick_title Выберите файлы для отправки на хост");
  EXPECT_EQ(viewer_ui_text_lines(i18n::Lang::en)[1],
            "ui_text files.pick_title Choose files to send to the host");
}

}  // namespace
}  // namespace corvane::session
