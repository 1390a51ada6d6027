#include "zv/update/installer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "minisign_peer.hpp"
#include "print.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/update/signature.hpp"

namespace zv::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::manifest_for;
using testing::MinisignKey;

// Waits for a file to appear (the stand-in writes its records atomically).
bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The stand-in's record: its lines "name=value", repeated names in order.
std::multimap<std::string, std::string> read_record(const fs::path& p) {
  std::multimap<std::string, std::string> out;
  const std::string text = zv::testing::read_file(p);
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lf = text.find('\n', at);
    const std::string line = text.substr(at, lf - at);
    const auto eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
    at = lf == std::string::npos ? text.size() : lf + 1;
  }
  return out;
}

std::string one(const std::multimap<std::string, std::string>& r, const std::string& name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : it->second;
}

struct Installer {
  fs::path path;
  fs::path record;
  std::string bytes;
  Manifest manifest;
};

class InstallerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ZV_REQUIRE_MINISIGN();
    key_ = std::make_unique<MinisignKey>(dir_ / "key");
    release_ = *load_release_key(key_->public_text());
    fs::create_directories(dir_ / "updates");
  }

  // The stand-in with its instructions appended: its own file, signed for the manifest.
  Installer stub(const std::string& tag, int code, int delay_ms, fs::path record = {}) {
    Installer i;
    i.record = record.empty() ? dir_ / ("record-" + tag) : record;
    i.bytes = zv::testing::read_file(ZV_STUB_INSTALLER) + "\nZV-STUB code=" + std::to_string(code) +
              " delay_ms=" + std::to_string(delay_ms) + " record=" + i.record.string() +
              " tag=" + tag + "\n";
    return signed_file("corvane-0.5.0.run", std::move(i));
  }

  Installer signed_file(const std::string& name, Installer i) {
    i.path = dir_ / "updates" / name;
    zv::testing::write_file(i.path, i.bytes);
    // Downloaded files are plain files: nothing needs them to be executable.
    ::chmod(i.path.c_str(), 0644);
    const std::string sig = key_->sign(i.path, "file:" + name + " version:0.5.0");
    i.manifest = manifest_for(i.bytes, name, {0, 5, 0}, sig);
    return i;
  }

  zv::testing::TempDir dir_;
  std::unique_ptr<MinisignKey> key_;
  ReleaseKey release_;
};

TEST_F(InstallerStart, TheVerifiedCopyRunsDetachedWithTheUpdateArguments) {
  const Installer inst = stub("plain", 0, 0);
  auto started = launch_installer(inst.path, inst.manifest, release_, kInstallerParameters);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->path, fs::canonical(inst.path).string());
  ASSERT_TRUE(started->process);
  const auto pid = started->process->pid();
  EXPECT_TRUE(wait_installer(std::move(*started), 5s));

  ASSERT_TRUE(wait_for_file(inst.record.string() + ".start", 5s));
  const auto r = read_record(inst.record.string() + ".start");
  std::vector<std::string> args;
  for (auto [it, end] = r.equal_range("arg"); it != end; ++it) args.push_back(it->second);
  EXPECT_EQ(args, (std::vector<std::string>{"/P", "/R", "/UPDATE"}));
  EXPECT_EQ(one(r, "argv0"), fs::canonical(inst.path).string());
  EXPECT_EQ(one(r, "pid"), std::to_string(pid));
  EXPECT_EQ(one(r, "sid"), std::to_string(pid)) << "the installer leads a session of its own";
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(one(r, fd), "/dev/null") << fd;
  EXPECT_TRUE(one(r, "exe").starts_with("/memfd:corvane-installer"))
      << "what runs is the sealed copy, not the file on disk: " << one(r, "exe");
}

TEST_F(InstallerStart, TheInstallersEndWithinTheLimitDecides) {
  struct Case {
    int code;
    int delay_ms;
    std::chrono::milliseconds limit;
    std::optional<UpdateError> error;
  };
  const std::vector<Case> cases = {
      {0, 0, 5s, {}},
      {2, 0, 5s, UpdateError::launch("installer exited with code 2")},
      {126, 0, 5s, UpdateError::cancelled()},
      // Authenticated, then refused: the prompt was declined all the same.
      {127, 0, 5s, UpdateError::cancelled()},
      // Still running when the limit ends: it goes on with the update.
      {3, 5000, 300ms, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Installer inst = stub("code" + std::to_string(c.code), c.code, c.delay_ms);
    auto started = launch_installer(inst.path, inst.manifest, release_, kInstallerParameters);
    ASSERT_TRUE(started) << started.error().display();
    const auto pid = static_cast<pid_t>(started->process->pid());
    auto r = wait_installer(std::move(*started), c.limit);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
    if (c.delay_ms > 0) ::kill(pid, SIGKILL);
  }
}

TEST_F(InstallerStart, AScriptInstallerReadsTheSealedCopy) {
  Installer inst;
  inst.record = dir_ / "script-record";
  inst.bytes = "#!/bin/sh\necho \"$# $*\" > '" + inst.record.string() + "'\n";
  inst = signed_file("corvane-0.5.0.run", std::move(inst));
  auto started = launch_installer(inst.path, inst.manifest, release_, kInstallerParameters);
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(wait_installer(std::move(*started), 5s));
  ASSERT_TRUE(wait_for_file(inst.record, 5s));
  EXPECT_EQ(zv::testing::read_file(inst.record), "3 /P /R /UPDATE\n");
}

TEST_F(InstallerStart, AFileChangedAfterItsCheckIsNotStarted) {
  Installer inst = stub("changed", 0, 0);
  std::string changed = inst.bytes;
  changed[changed.size() / 2] ^= 1;
  zv::testing::write_file(inst.path, changed);
  auto started = launch_installer(inst.path, inst.manifest, release_, kInstallerParameters);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), UpdateError::hash());

  zv::testing::write_file(inst.path, inst.bytes + "x");
  started = launch_installer(inst.path, inst.manifest, release_, kInstallerParameters);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), UpdateError::size(inst.bytes.size() + 1, inst.bytes.size()));
  EXPECT_FALSE(fs::exists(inst.record.string() + ".start"));
}

TEST_F(InstallerStart, WhatCannotBeOpenedAsAPlainFileIsAnIoError) {
  const Installer inst = stub("target", 0, 0);
  const fs::path link = dir_ / "updates" / "link.run";
  fs::create_symlink(inst.path, link);
  for (const fs::path& p : {link, dir_ / "updates" / "missing.run", dir_ / "updates"}) {
    SCOPED_TRACE(p.string());
    auto started = launch_installer(p, inst.manifest, release_, kInstallerParameters);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, UpdateError::Kind::Io) << started.error().display();
  }
}

// A writer rewrites the file in place, again and again, with another stand-in of the same size
// while the start reads it: every start either fails its check or runs the signed bytes.
TEST_F(InstallerStart, AWriterRacingTheCopyNeverGetsItsBytesRun) {
  const Installer signed_one = stub("AAAA", 0, 0);
  const Installer other = [&] {
    Installer o = stub("BBBB", 0, 0);
    return o;
  }();
  ASSERT_EQ(signed_one.bytes.size(), other.bytes.size());
  // The signed file again (stub() wrote the other one last).
  zv::testing::write_file(signed_one.path, signed_one.bytes);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    const fs::path p = signed_one.path;
    bool flip = false;
    while (!stop.load()) {
      const std::string& bytes = flip ? signed_one.bytes : other.bytes;
      flip = !flip;
      // In place (same inode), so the open descriptor sees the change.
      std::FILE* f = std::fopen(p.c_str(), "r+b");
      if (f == nullptr) continue;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  });
  int runs = 0;
  int refused = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto started =
        launch_installer(signed_one.path, signed_one.manifest, release_, kInstallerParameters);
    if (!started) {
      ++refused;
      EXPECT_TRUE(started.error().kind == UpdateError::Kind::Hash ||
                  started.error().kind == UpdateError::Kind::Signature)
          << started.error().display();
      continue;
    }
    ++runs;
    EXPECT_TRUE(wait_installer(std::move(*started), 5s));
  }
  stop = true;
  writer.join();
  // Every run was the signed stand-in (tag AAAA); the other's record never appears.
  EXPECT_FALSE(fs::exists(other.record.string() + ".start"));
  if (runs > 0) {
    ASSERT_TRUE(wait_for_file(signed_one.record.string() + ".start", 5s));
    EXPECT_EQ(one(read_record(signed_one.record.string() + ".start"), "tag"), "AAAA");
  }
  RecordProperty("runs", runs);
  RecordProperty("refused", refused);
}

TEST_F(InstallerStart, TheInstallerOutlivesTheProcessThatStartedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a fresh run of this program (its child), which makes a folder of
  // its own: the record is named after this process.
  const auto record_of = [](pid_t test_process) {
    return fs::temp_directory_path() / ("zv-update-outlives-" + std::to_string(test_process));
  };
  const fs::path record = record_of(::getpid());
  EXPECT_EXIT(
      {
        const Installer inst = stub("outlives", 0, 500, record_of(::getppid()));
        auto started = launch_installer(inst.path, inst.manifest, release_, kInstallerParameters);
        ::_exit(started ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(wait_for_file(record.string() + ".done", 10s))
      << "the installer was ended with the process that started it";
  fs::remove(record.string() + ".start");
  fs::remove(record.string() + ".done");
}

}  // namespace
}  // namespace zv::update
