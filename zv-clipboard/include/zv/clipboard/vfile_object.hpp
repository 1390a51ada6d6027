#pragma once
// The data object through which the peer's file group is offered on the host clipboard, and
// the stream object through which a pasting program reads one of its files. Both are plain
// objects whose operations answer the shell's result codes; the clipboard thread puts its
// own presentation on top (the X11 targets and the paste folder).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "zv/clipboard/vfile_descriptor.hpp"
#include "zv/clipboard/vfile_registry.hpp"

namespace zv::clipboard {

// Result codes.
inline constexpr std::uint32_t kS_OK = 0;
inline constexpr std::uint32_t kS_FALSE = 1;
inline constexpr std::uint32_t kE_NOTIMPL = 0x80004001;
inline constexpr std::uint32_t kE_POINTER = 0x80004003;
inline constexpr std::uint32_t kDV_E_FORMATETC = 0x80040064;
inline constexpr std::uint32_t kDV_E_LINDEX = 0x80040068;
inline constexpr std::uint32_t kOLE_E_ADVISENOTSUPPORTED = 0x80040003;
inline constexpr std::uint32_t kSTG_E_INVALIDFUNCTION = 0x80030001;
inline constexpr std::uint32_t kSTG_E_ACCESSDENIED = 0x80030005;
inline constexpr std::uint32_t kSTG_E_INVALIDPOINTER = 0x80030009;
inline constexpr std::uint32_t kCancelledCode = 0x800704C7;

// Media of a format entry.
inline constexpr std::uint32_t kTymedHglobal = 1;
inline constexpr std::uint32_t kTymedIstream = 4;
inline constexpr std::uint16_t kCfUnicodeText = 13;

// The stream of one file: reads go through the registry.
class VirtualFileStream {
 public:
  VirtualFileStream(std::shared_ptr<VfileRegistry> registry, std::uint64_t file_index,
                    std::uint64_t size);
  VirtualFileStream(const VirtualFileStream&) = delete;
  VirtualFileStream& operator=(const VirtualFileStream&) = delete;
  // The reader is closed: a binding in the middle of a file is retired and its job cancelled.
  ~VirtualFileStream();

  enum class Origin : std::uint32_t { Set = 0, Cur = 1, End = 2 };
  struct Stat {
    std::uint32_t type = 2;  // a stream
    std::uint64_t size = 0;
  };

  // S_OK with the bytes read (fewer than asked is normal), S_FALSE at the end, or the code of
  // the read's error; `read` (when given) is always written.
  std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read);
  // The same for the host's own paste: a whole received chunk that fits `count` is handed
  // over in `piece` rather than copied; otherwise the bytes are in `buffer` and `piece` is
  // empty.
  std::uint32_t ReadOwned(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read,
                          Bytes& piece);
  std::uint32_t Write(const std::uint8_t*, std::uint32_t, std::uint32_t*) {
    return kSTG_E_ACCESSDENIED;
  }
  std::uint32_t Seek(std::int64_t move, std::uint32_t origin, std::uint64_t* new_position);
  std::uint32_t SetSize(std::uint64_t) { return kSTG_E_ACCESSDENIED; }
  std::uint32_t CopyTo() { return kE_NOTIMPL; }
  std::uint32_t Commit() { return kS_OK; }
  std::uint32_t Revert() { return kS_OK; }
  std::uint32_t LockRegion() { return kSTG_E_INVALIDFUNCTION; }
  std::uint32_t UnlockRegion() { return kSTG_E_INVALIDFUNCTION; }
  std::uint32_t GetStat(Stat* out);
  std::uint32_t Clone() { return kE_NOTIMPL; }

  std::uint64_t reader_id() const noexcept { return reader_; }
  std::uint64_t position();

 private:
  std::uint32_t read_at_position(std::uint8_t* buffer, std::uint32_t count, std::uint32_t* read,
                                 Bytes* take);

  std::shared_ptr<VfileRegistry> registry_;
  std::uint64_t reader_ = 0;
  std::uint64_t file_index_ = 0;
  std::uint64_t size_ = 0;
  std::mutex mu_;
  std::uint64_t position_ = 0;
};

// The six registered formats of the offer.
struct VfileFormats {
  std::uint16_t descriptor = 0;
  std::uint16_t contents = 0;
  std::uint16_t drop_effect = 0;
  std::uint16_t owner_marker = 0;
  std::uint16_t history = 0;
  std::uint16_t cloud = 0;
};

struct FormatEntry {
  std::uint16_t format = 0;
  std::uint32_t tymed = 0;
  std::int32_t lindex = -1;
  bool operator==(const FormatEntry&) const = default;
};

class VirtualFileFormatEnum {
 public:
  explicit VirtualFileFormatEnum(std::vector<FormatEntry> list, std::uint64_t position = 0)
      : list_(std::move(list)), position_(position) {}
  // S_FALSE when fewer than `count` were left.
  std::uint32_t Next(std::uint32_t count, FormatEntry* array, std::uint32_t* fetched);
  std::uint32_t Skip(std::uint32_t count);
  std::uint32_t Reset();
  std::unique_ptr<VirtualFileFormatEnum> Clone();

 private:
  std::vector<FormatEntry> list_;
  std::mutex mu_;
  std::uint64_t position_ = 0;
};

// Who asks: the presentation tells whether the requesting program is the clipboard monitor
// and whether the call runs on the thread that built the object.
struct VfileCaller {
  bool monitor = false;
  bool owner_thread = false;
};

struct VfileMedium {
  std::uint32_t tymed = 0;
  std::variant<std::monostate, Bytes, std::shared_ptr<VirtualFileStream>> data;
};

struct VfileGetResult {
  std::uint32_t code = kS_OK;
  VfileMedium medium;
};

class VirtualFileDataObject {
 public:
  // Renders a peer format for the group (none: no bytes).
  using Render = std::function<std::optional<Bytes>(std::uint32_t group_id, std::uint16_t format)>;
  // The clipboard thread's pump step while the group is awaited there.
  using PumpStep = std::function<bool(MonoNs budget)>;

  VirtualFileDataObject(VfileFormats formats, std::vector<std::uint32_t> peer_formats,
                        Render render, PumpStep pump, std::array<std::uint8_t, 16> owner_marker,
                        std::shared_ptr<VfileRegistry> registry);

  std::vector<FormatEntry> format_list() const;

  VfileGetResult GetData(const FormatEntry* format, const VfileCaller& caller);
  std::uint32_t GetDataHere() { return kE_NOTIMPL; }
  std::uint32_t QueryGetData(const FormatEntry* format) const;
  std::uint32_t GetCanonicalFormatEtc() { return kE_NOTIMPL; }
  std::uint32_t SetData() { return kS_OK; }
  // Direction 1 is "get"; other directions are not served.
  std::unique_ptr<VirtualFileFormatEnum> EnumFormatEtc(std::uint32_t direction,
                                                       std::uint32_t* code) const;
  std::uint32_t DAdvise() { return kOLE_E_ADVISENOTSUPPORTED; }

  std::uint32_t SetAsyncMode(bool on);
  std::uint32_t GetAsyncMode(bool* out) const;
  std::uint32_t StartOperation();
  std::uint32_t InOperation(bool* out) const;
  std::uint32_t EndOperation(std::uint32_t result, std::uint32_t effects);

  // The descriptor, built once (on the owner thread the group is awaited with the pump).
  std::expected<std::shared_ptr<const VfileDescriptor>, VfileError> get_vfile_descriptor(
      const VfileCaller& caller);
  const std::shared_ptr<VfileRegistry>& registry() const noexcept { return registry_; }
  std::uint32_t group_id() const noexcept { return registry_->group_id(); }

 private:
  const VfileFormats formats_;
  const std::vector<std::uint16_t> peer_formats_;
  const Render render_;
  const PumpStep pump_;
  const std::array<std::uint8_t, 16> marker_;
  const std::shared_ptr<VfileRegistry> registry_;
  std::mutex mu_;
  std::shared_ptr<const VfileDescriptor> descriptor_;
  std::atomic<bool> async_{true};
  std::atomic<bool> in_operation_{false};
};

}  // namespace zv::clipboard
