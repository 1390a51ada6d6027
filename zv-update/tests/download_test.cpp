// Installer downloads against zv-https-test-server over TLS: the partial file and its resume,
// what the server gets wrong, the updates folder, and what a long download holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "served_fixture.hpp"
#include "zv/testing/counting_alloc.hpp"

namespace zv::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogLines;
using testing::random_bytes;
using testing::ServedUpdates;
using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One name serves three places: the served file, the finished target in the updates folder and,
// with ".part" appended, the partial file. Tests that plant a part or a target rely on
// download_update choosing these same names.
constexpr std::string_view kInstaller = "corvane-0.5.0.run";

// Publishes one installer for each test and points the paths at where its part and its target
// belong. A test plants files in folder_ or changes the route, calls download(), and then looks at
// the result, the folder, the server's request log and the recorded progress.
class Download : public ServedUpdates {
 protected:
  void SetUp() override {
    ServedUpdates::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it must be
    // asked about here, or publish() would run on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    // 300000 bytes are more than four chunks of 64 KiB (4 * 65536 = 262144), so a whole download
    // takes at least five progress steps, and a part of 100000 bytes ends inside the second chunk.
    bytes_ = random_bytes(300000, 7);
    manifest_ = publish(std::string(kInstaller), bytes_);
    folder_ = dir_ / "updates";
    part_ = folder_ / (std::string(kInstaller) + ".part");
    target_ = folder_ / std::string(kInstaller);
  }

  // The installer served at `path` by a route with these members.
  void route(const std::string& path, json members) {
    // The members come by value, so a caller gives only the server's special behaviour; path and
    // file are filled in here.
    members["path"] = path;
    members["file"] = std::string(kInstaller);
    server_->set_routes(json::array({members}).dump());
    // Only the address in the manifest held in memory changes. Its size and hash still describe
    // bytes_, and the target keeps the installer's name whatever the path is called.
    manifest_.url = https(path);
  }

  std::expected<fs::path, UpdateError> download(const UpdaterConfig& c) {
    // Progress is recorded afresh for each call, but the server's request log is not cleared, so a
    // test with several downloads has to compare counts taken before and after.
    steps_.clear();
    return download_update(
        c, manifest_, folder_,
        [this](std::uint64_t done, std::uint64_t total) { steps_.emplace_back(done, total); },
        cancel_);
  }
  std::expected<fs::path, UpdateError> download() { return download(config()); }

  void write_part(std::string_view bytes) {
    // The folder may not exist yet, because a part is usually planted before the first download.
    fs::create_directories(folder_);
    zv::testing::write_file(part_, bytes);
  }

  // Gives one entry for each request in the server's log, in order; a request without a Range
  // header appears as an empty string.
  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> out;
    for (auto& r : server_->requests()) out.push_back(r["range"]);
    return out;
  }

  std::string bytes_;
  Manifest manifest_;
  fs::path folder_;
  fs::path part_;
  fs::path target_;
  // Shared with the running download, which reads it while the progress callback may set it; it
  // stays set until a test clears it.
  std::atomic<bool> cancel_{false};
  Steps steps_;
};

TEST_F(Download, AFreshDownloadIsVerifiedAndRenamed) {
  // An existing but empty part is the edge between resuming and starting over: there is a file,
  // yet nothing to continue from.
  write_part("");
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, target_);
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  EXPECT_FALSE(fs::exists(part_)) << "the partial file became the target";
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{""}) << "a part of 0 bytes asks no range";
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ(steps_.back(), (std::pair<std::uint64_t, std::uint64_t>{bytes_.size(), bytes_.size()}));
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    // The first step is measured from 0 because nothing was resumed. Strict growth also rules out
    // a step reported for no new bytes.
    const std::uint64_t before = i == 0 ? 0 : steps_[i - 1].first;
    EXPECT_GT(steps_[i].first, before);
    EXPECT_LE(steps_[i].first - before, kBodyChunk) << "progress once per chunk of at most 64 KiB";
  }
  EXPECT_EQ(server_->requests().at(0)["user_agent"], testing::kUserAgent);
}

TEST_F(Download, APartialFileIsResumedWhereItEnds) {
  // The part is a true prefix of the installer, so the joined file can only pass its hash if the
  // rest is appended at exactly byte 100000.
  write_part(std::string_view(bytes_).substr(0, 100000));
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=100000-"});
  ASSERT_FALSE(steps_.empty());
  EXPECT_GT(steps_.front().first, 100000u) << "progress starts at the resumed length";
  EXPECT_LE(steps_.front().first, 100000u + kBodyChunk);
}

TEST_F(Download, AServerThatIgnoresTheRangeRewritesTheFile) {
  // The filler differs from the installer's bytes, so keeping it and appending the whole answer
  // would give 400000 bytes that match neither the size nor the hash.
  write_part(std::string(100000, 'z'));
  route("/whole.run", {{"ignore_range", true}});
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=100000-"});
}

TEST_F(Download, AShiftedRangeAnswerCostsOneAttemptFromTheStart) {
  write_part(std::string_view(bytes_).substr(0, 100000));
  // The part ends at 100000 but the answer starts at 90000; appending it would repeat 10000 bytes
  // in the middle of the file.
  route("/shifted.run", {{"range_from", 90000}});
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=100000-", ""}))
      << "the part was deleted and fetched once more, whole";

  // Only once: a server that answers every request from another byte is not asked a third
  // time, and the second Range is the result.
  fs::remove(target_);
  // The finished target had to go first, since a verified one is used again without any request
  // and the new route would never be asked.
  write_part(std::string_view(bytes_).substr(0, 100000));
  route("/always-shifted.run", {{"range_from", 90000}, {"partial_always", true}});
  // The log already holds the two requests of the first half, so only the difference belongs to
  // this download.
  const auto before = server_->requests().size();
  r = download();
  ASSERT_FALSE(r);
  // The retry asks for the whole file and is again answered from byte 90000, so the same error
  // comes back, this time as the final one.
  EXPECT_EQ(r.error(), UpdateError::range());
  EXPECT_EQ(server_->requests().size() - before, 2u);
}

TEST_F(Download, APartialFileOfTheWrongLengthIsHandledWithoutGuessing) {
  // Longer than announced: deleted, downloaded from the start.
  write_part(bytes_ + "extra");
  // The part holds 300005 bytes here. No resume can shorten it, so the request that follows
  // carries no Range.
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{""});

  // Exactly the size: verified without a request.
  fs::remove(target_);
  // A Range starting at 300000 would lie past the last byte, which a server can only refuse; the
  // complete part goes straight to its check instead.
  write_part(bytes_);
  const auto before = server_->requests().size();
  r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server_->requests().size(), before);
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);

  // Exactly the size but other bytes: deleted after its check, the error is the check's.
  fs::remove(target_);
  // With the right length, the hash is the only thing that can tell this part from the installer.
  write_part(std::string(bytes_.size(), 'q'));
  r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UpdateError::hash());
  // Were the bad part kept, the next attempt would find a full-length file again, send no request
  // and fail the same way.
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(Download, AVerifiedTargetIsUsedAgainAndABadOneReplaced) {
  fs::create_directories(folder_);
  zv::testing::write_file(target_, bytes_);
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(server_->requests().empty());
  // There is a single step with done equal to total, {300000, 300000}, so a progress display still
  // reaches its end although nothing was transferred.
  EXPECT_EQ(steps_, (Steps{{bytes_.size(), bytes_.size()}})) << "progress jumps to the end";

  std::string damaged = bytes_;
  // Flipping one bit keeps the length, so a check of the size alone would accept the damaged
  // target.
  damaged[12345] ^= 1;
  zv::testing::write_file(target_, damaged);
  r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  // The first half made no request, so this single one is the replacement of the damaged file.
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(Download, RedirectsAndStatusesOfTheInstallerAddress) {
  // A case without an error must end in a complete download. The request count includes each
  // redirect hop that reached the server.
  struct Case {
    std::string name;
    json routes;
    std::string path;
    std::optional<UpdateError> error;
    std::size_t requests;
  };
  // An absolute address on the server's plain listener; the expected error carries exactly this
  // text, so both are built from one variable.
  const std::string http_target = server_->http_base() + "/" + std::string(kInstaller);
  // Five redirects and the file make six requests. Six redirects also make six, because the sixth
  // answer is the one refused and its target is never asked. The relative case resolves
  // "../corvane-0.5.0.run" against /a/b, which leads to the root of the server.
  const std::vector<Case> cases = {
      {"https to http",
       json::array({{{"path", "/to-http"}, {"status", 302}, {"location", http_target}}}),
       "/to-http", UpdateError::insecure(http_target), 1},
      {"five redirects",
       json::array({{{"path", "/r5"}, {"redirects", 5}, {"to", "/" + std::string(kInstaller)}}}),
       "/r5", std::nullopt, 6},
      {"six redirects",
       json::array({{{"path", "/r6"}, {"redirects", 6}, {"to", "/" + std::string(kInstaller)}}}),
       "/r6", UpdateError::redirects(), 6},
      {"302 without Location", json::array({{{"path", "/nowhere"}, {"status", 302}}}), "/nowhere",
       UpdateError::redirects(), 1},
      {"a relative Location",
       json::array(
           {{{"path", "/a/b"}, {"status", 307}, {"location", "../" + std::string(kInstaller)}}}),
       "/a/b", std::nullopt, 2},
      {"304", json::array({{{"path", "/same"}, {"status", 304}}}), "/same",
       UpdateError::http_status(304), 1},
      {"404", json::array(), "/missing.run", UpdateError::http_status(404), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the target of an earlier successful case would be used again and the next case
    // would see no requests.
    fs::remove_all(folder_);
    server_->set_routes(c.routes.dump());
    const auto before = server_->requests().size();
    manifest_.url = https(c.path);
    auto r = download();
    EXPECT_EQ(server_->requests().size() - before, c.requests);
    if (c.error) {
      // A fatal assertion leaves the whole test, not just this case, so later rows are not run
      // after one.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(zv::testing::read_file(target_), bytes_);
    }
  }
}

TEST_F(Download, WhatAServerSendsWrongEndsTheDownload) {
  auto slow = config();
  // The floor is 65536 bytes in 300 ms. At 1000 bytes every 40 ms only some 7000 to 8000 arrive in
  // that time, so the first full window already falls short.
  slow.window_min_bytes = 65536;
  slow.speed_window = std::chrono::milliseconds(300);
  // The check is a function because some errors can be compared whole and others only by kind and
  // prefix. The config pointer refers to one of the two locals, which outlive the table.
  struct Case {
    std::string name;
    json route;
    const UpdaterConfig* config;
    std::function<void(const UpdateError&)> check;
  };
  const auto c = config();
  const std::vector<Case> cases = {
      {"bytes beyond the file",
       {{"extra_bytes", 100}},
       &c,
       [](const UpdateError& e) { EXPECT_EQ(e, UpdateError::too_large()); }},
      {"a trickle below the floor",
       {{"trickle_bytes", 1000}, {"trickle_ms", 40}},
       &slow,
       [](const UpdateError& e) { EXPECT_EQ(e, UpdateError::network("download too slow")); }},
      {"a silent connection",
       {{"stall_after", 0}},
       &c,
       [](const UpdateError& e) {
         // What follows the prefix is libcurl's own wording, which can differ between its
         // versions, so it is not compared.
         EXPECT_EQ(e.kind, UpdateError::Kind::Network);
         EXPECT_TRUE(e.text.starts_with("curl_easy_perform: ")) << e.text;
       }},
      {"a cut connection",
       {{"cut_after", 100000}},
       &c,
       [](const UpdateError& e) {
         EXPECT_EQ(e.kind, UpdateError::Kind::Network);
         EXPECT_TRUE(e.text.starts_with("curl_easy_perform: ")) << e.text;
       }},
  };
  // The cut connection has to stay the last case: the part it leaves behind is what the code after
  // the loop resumes.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A part left by the previous case would turn this download into a resume and change what the
    // server is asked.
    fs::remove_all(folder_);
    // The distance from the first element gives each case its own path, /bad-0.run to /bad-3.run.
    // It works only because cs is a reference into the vector, not a copy.
    route("/bad-" + std::to_string(&cs - cases.data()) + ".run", cs.route);
    auto r = download(*cs.config);
    ASSERT_FALSE(r);
    cs.check(r.error());
    EXPECT_FALSE(fs::exists(target_));
  }
  // What came before the cut stays and is resumed by the next attempt.
  EXPECT_GT(fs::file_size(part_), 0u);
  // The length is read before the next download, because a success renames the part away.
  const auto kept = fs::file_size(part_);
  server_->set_routes("[]");
  manifest_.url = https("/" + std::string(kInstaller));
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  EXPECT_EQ(server_->requests().back()["range"], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(Download, ACancelKeepsThePartForTheNextAttempt) {
  // 300000 bytes in pieces of 20000 make 15 pieces, so a cancel at 40000 comes well before the
  // end.
  route("/slow.run", {{"trickle_bytes", 20000}, {"trickle_ms", 20}});
  // Called directly rather than through download(), whose callback only records steps; this one
  // has to raise the flag in the middle of the transfer.
  auto r = download_update(
      config(), manifest_, folder_,
      [this](std::uint64_t done, std::uint64_t) {
        if (done >= 40000) cancel_ = true;
      },
      cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), UpdateError::cancelled());
  const auto kept = fs::file_size(part_);
  // The flag goes up only after 40000 bytes were reported, and reported bytes are already in the
  // file, so the part cannot be shorter.
  EXPECT_GE(kept, 40000u);
  EXPECT_LT(kept, bytes_.size());

  // Left set, the flag would stop the second attempt as well.
  cancel_ = false;
  server_->set_routes("[]");
  manifest_.url = https("/" + std::string(kInstaller));
  r = download();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(zv::testing::read_file(target_), bytes_);
  EXPECT_EQ(server_->requests().back()["range"], "bytes=" + std::to_string(kept) + "-");
}

TEST_F(Download, TheUpdatesFolderKeepsOnlyTheOfferedInstaller) {
  fs::create_directories(folder_ / "sub");
  zv::testing::write_file(folder_ / "corvane-0.4.0.run", "old");
  zv::testing::write_file(folder_ / "corvane-0.4.0.run.part", "old part");
  zv::testing::write_file(folder_ / "sub" / "kept", "in a folder");
  // The link must survive although its target is normally a regular file, so the cleanup has to
  // judge the entry itself and not what it points to.
  fs::create_symlink("/etc/hostname", folder_ / "link");
  auto r = download();
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
  // A directory iterator gives entries in no particular order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kInstaller), "link", "sub"}));
  EXPECT_TRUE(fs::exists(folder_ / "sub" / "kept"));
}

TEST_F(Download, AnEntryThatCannotBeRemovedIsOnlyWarnedAbout) {
  fs::create_directories(folder_);
  const fs::path stuck = folder_ / "corvane-0.4.0.run";
  zv::testing::write_file(stuck, "old");
  // An immutable file cannot be removed even by root (where the file system supports it).
  const auto set_immutable = [&](bool on) {
    const int fd = ::open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  // Setting the flag needs a special privilege as well as file system support, so an ordinary
  // user's run usually ends here.
  if (!set_immutable(true)) GTEST_SKIP() << "this file system or user cannot make a file immutable";
  LogLines logs;
  auto r = download();
  // Cleared before the first assertion that could leave the test; otherwise the file would stay
  // immutable and the temporary folder could not be removed.
  set_immutable(false);
  ASSERT_TRUE(r) << r.error().display();
  const auto warnings = logs.with("old update file not removed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(stuck.string()), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("Operation not permitted"), std::string::npos) << warnings[0];
}

// A long download holds one body buffer: no allocation per chunk, progress once per chunk.
TEST_F(Download, ALongDownloadHoldsOneBuffer) {
  // 200 MiB are 3200 chunks of 64 KiB, so even one allocation per chunk would far exceed the limit
  // of 64 checked below.
  constexpr std::uint64_t kSize = 200ull << 20;
  const fs::path big = server_->files() / "big.run";
  zv::testing::write_file(big, "head");
  // Growing the file by its length adds zero bytes without writing them, so preparing it is quick
  // and, on file systems with sparse files, takes little disk space.
  fs::resize_file(big, kSize);
  fs::create_directories(folder_);
  const fs::path part = folder_ / "big.run.part";
  std::uint64_t calls = 0;
  std::uint64_t last = 0;
  bool steps_ok = true;
  // The callback runs while allocations are counted, so it only updates plain variables and leaves
  // the assertions for afterwards.
  Progress progress = [&](std::uint64_t done, std::uint64_t total) {
    ++calls;
    steps_ok = steps_ok && done > last && done - last <= kBodyChunk && total == kSize;
    last = done;
  };
  const auto c = config();
  // The counters are reset after the configuration and the callback are built, so their
  // allocations do not count against the transfer.
  zv::testing::g_allocations = 0;
  zv::testing::g_allocated_bytes = 0;
  zv::testing::g_largest_allocation = 0;
  zv::testing::g_counting = true;
  // Goes straight to the transfer step, without a manifest, so the measurement leaves out the hash
  // check and the rename.
  auto r = download_to_part(c, https("/big.run"), part, kSize, progress, cancel_);
  zv::testing::g_counting = false;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(fs::file_size(part), kSize);
  EXPECT_TRUE(steps_ok);
  EXPECT_EQ(last, kSize);
  EXPECT_GE(calls, kSize / kBodyChunk);
  EXPECT_LT(zv::testing::g_allocations, 64u) << "nothing is allocated per chunk";
  // Even a single allocation as large as the body buffer would fail this, not only repeated ones.
  EXPECT_LT(zv::testing::g_largest_allocation, kBodyChunk);
  fs::remove(part);
}

}  // namespace
}  // namespace zv::update
