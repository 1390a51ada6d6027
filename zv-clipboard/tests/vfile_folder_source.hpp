#pragma once
// A peer that offers the files of a folder: its group is the folder's tree (sorted), and a
// content job sends the file from the offset and then the following files, in 1 MiB pieces,
// never more than the resume threshold ahead of the reader. A test can cancel the transfer
// after some bytes, as a peer that stops the copy does.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "zv/clipboard/vfile_registry.hpp"

namespace zv::clipboard::test {

class FolderSource final : public VfileSource {
 public:
  FolderSource(std::filesystem::path root, std::uint32_t group_id)
      : root_(std::move(root)), group_id_(group_id) {
    std::vector<std::filesystem::path> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_))
      all.push_back(e.path());
    std::ranges::sort(all);
    VfileGroup g;
    for (const auto& p : all) {
      const bool dir = std::filesystem::is_directory(p);
      g.push_back({std::filesystem::relative(p, root_).generic_string(),
                   dir ? 0 : std::filesystem::file_size(p), 1'700'000'000'000'000'000ull, 0, dir});
    }
    group_ = std::make_shared<const VfileGroup>(std::move(g));
  }
  ~FolderSource() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [id, j] : jobs_) j->cancel = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::uint64_t cancel_after = 0;  // 0: never
  // The entry list the peer sends instead of the folder's.
  void replace_group(VfileGroup g) { group_ = std::make_shared<const VfileGroup>(std::move(g)); }
  const VfileGroup& group() const { return *group_; }

  std::expected<VfileGroupRef, std::uint32_t> fetch_group(std::uint32_t id, MonoNs) override {
    std::lock_guard lock(mu_);
    ++fetches_;
    if (id != group_id_) return std::unexpected(kVfileStatusNotFound);
    return group_;
  }
  std::expected<std::optional<VfileGroupRef>, std::uint32_t> poll_group(std::uint32_t id) override {
    auto g = fetch_group(id, 0);
    if (!g) return std::unexpected(g.error());
    return std::optional<VfileGroupRef>(*g);
  }
  std::expected<std::uint32_t, std::uint32_t> request_contents(
      std::uint32_t id, std::uint32_t index, std::uint64_t offset, std::shared_ptr<VfileFeed> feed,
      bool cancel_previous, std::uint32_t previous) override {
    if (cancel_previous) cancel_contents(previous);
    if (id != group_id_ || index >= group_->size() || (*group_)[index].directory ||
        offset > (*group_)[index].size)
      return std::unexpected(kVfileStatusNotFound);
    std::lock_guard lock(mu_);
    if (stopping_) return std::unexpected(0x0102u);
    const std::uint32_t job = next_job_;
    next_job_ += 2;
    auto j = std::make_shared<Job>();
    j->feed = feed;
    jobs_[job] = j;
    ++requests_;
    set_vfile_resume_notifier(*feed, [this] { cv_.notify_all(); });
    threads_.emplace_back([this, j, index, offset] { send(*j, index, offset); });
    return job;
  }
  void cancel_contents(std::uint32_t job) override {
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(job); it != jobs_.end()) {
      it->second->cancel = true;
      jobs_.erase(it);
    }
    cv_.notify_all();
  }

  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  std::uint64_t max_ahead() {
    std::lock_guard lock(mu_);
    return max_ahead_;
  }

 private:
  struct Job {
    std::shared_ptr<VfileFeed> feed;
    bool cancel = false;
  };

  void send(Job& j, std::uint32_t first, std::uint64_t offset) {
    static constexpr std::size_t kPiece = 1 << 20;
    std::uint64_t sent = 0;
    for (std::uint32_t i = first; i < group_->size(); ++i) {
      const VfileInfo& e = (*group_)[i];
      if (e.directory || (i != first && e.size == 0)) continue;
      std::ifstream in(root_ / e.path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(i == first ? offset : 0));
      std::uint64_t at = i == first ? offset : 0;
      while (at < e.size) {
        {
          std::unique_lock lock(mu_);
          // The resume notifier wakes this; a short bound covers a wake between look and wait.
          while (!j.cancel && j.feed->buffered() + kPiece > kVfileResumeThreshold)
            cv_.wait_for(lock, std::chrono::milliseconds(10));
          if (j.cancel) return finish_vfile_feed(*j.feed, 0x0102, true);
          max_ahead_ = std::max(max_ahead_, j.feed->buffered() + kPiece);
        }
        Bytes b(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.size - at)));
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
        const std::size_t n = b.size();
        if (!push_vfile_chunk(*j.feed, i, at, std::move(b))) return;
        at += n;
        sent += n;
        if (cancel_after != 0 && sent >= cancel_after) {
          return finish_vfile_feed(*j.feed, 0x0102, true);
        }
      }
      push_vfile_end(*j.feed, i);
    }
    finish_vfile_feed(*j.feed, 0, false);
  }

  std::filesystem::path root_;
  std::uint32_t group_id_;
  VfileGroupRef group_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  int requests_ = 0;
  int fetches_ = 0;
  std::uint32_t next_job_ = 2;
  std::uint64_t max_ahead_ = 0;
};

}  // namespace zv::clipboard::test
