#include "zv/clipboard/vfile_object.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fmt/format.h"
#include "zv/app/log.hpp"

namespace zv::clipboard {

namespace lg = zv::app::log;

namespace {
constexpr std::string_view kVfileTarget = "zv_host::clipboard::vfiles";
}

// ---- VirtualFileStream ----

VirtualFileStream::VirtualFileStream(std::shared_ptr<VfileRegistry> registry,
                                     std::uint64_t file_index, std::uint64_t size)
    : registry_(std::move(registry)), file_index_(file_index), size_(size) {
  reader_ = registry_->next_vfile_request_id();
}

VirtualFileStream::~VirtualFileStream() {
  registry_->close_vfile_reader(reader_);
}

std::uint64_t VirtualFileStream::position() {
  std::lock_guard lock(mu_);
  return position_;
}

std::uint32_t VirtualFileStream::Read(std::uint8_t* buffer, std::uint32_t count,
                                      std::uint32_t* read) {
  return read_at_position(buffer, count, read, nullptr);
}

std::uint32_t VirtualFileStream::ReadOwned(std::uint8_t* buffer, std::uint32_t count,
                                           std::uint32_t* read, Bytes& piece) {
  piece.clear();
  return read_at_position(buffer, count, read, &piece);
}

std::uint32_t VirtualFileStream::read_at_position(std::uint8_t* buffer, std::uint32_t count,
                                                  std::uint32_t* read, Bytes* take) {
  if (read) *read = 0;
  if (!buffer) return kSTG_E_INVALIDPOINTER;
  std::uint64_t p = 0;
  {
    std::lock_guard lock(mu_);
    p = position_;
  }
  auto r = registry_->read_vfile_chunk(reader_, file_index_, p, std::span(buffer, count), take);
  if (!r) return vfile_error_code(r.error());
  if (*r == 0) return kS_FALSE;
  {
    std::lock_guard lock(mu_);
    position_ = p + *r;
  }
  if (read) *read = static_cast<std::uint32_t>(*r);
  return kS_OK;
}

std::uint32_t VirtualFileStream::Seek(std::int64_t move, std::uint32_t origin,
                                      std::uint64_t* new_position) {
  std::uint64_t base = 0;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1: {
      std::lock_guard lock(mu_);
      base = position_;
      break;
    }
    case 2:
      base = size_;
      break;
    default:
      return kSTG_E_INVALIDFUNCTION;
  }
  std::uint64_t target = 0;
  if (move >= 0) {
    const auto m = static_cast<std::uint64_t>(move);
    if (m > std::numeric_limits<std::uint64_t>::max() - base) return kSTG_E_INVALIDFUNCTION;
    target = base + m;
  } else {
    const std::uint64_t m = static_cast<std::uint64_t>(-(move + 1)) + 1;
    if (m > base) return kSTG_E_INVALIDFUNCTION;
    target = base - m;
  }
  {
    std::lock_guard lock(mu_);
    position_ = target;
  }
  if (new_position) *new_position = target;
  return kS_OK;
}

std::uint32_t VirtualFileStream::GetStat(Stat* out) {
  if (!out) return kSTG_E_INVALIDPOINTER;
  *out = Stat{2, size_};
  return kS_OK;
}

// ---- VirtualFileFormatEnum ----

std::uint32_t VirtualFileFormatEnum::Next(std::uint32_t count, FormatEntry* array,
                                          std::uint32_t* fetched) {
  if (!array) return kE_POINTER;
  std::lock_guard lock(mu_);
  const std::uint64_t left = list_.size() - std::min<std::uint64_t>(position_, list_.size());
  const std::uint64_t n = std::min<std::uint64_t>(count, left);
  for (std::uint64_t i = 0; i < n; ++i) array[i] = list_[position_ + i];
  position_ += n;
  if (fetched) *fetched = static_cast<std::uint32_t>(n);
  return left < count ? kS_FALSE : kS_OK;
}

std::uint32_t VirtualFileFormatEnum::Skip(std::uint32_t count) {
  std::lock_guard lock(mu_);
  position_ = std::min<std::uint64_t>(list_.size(), position_ + count);
  return kS_OK;
}

std::uint32_t VirtualFileFormatEnum::Reset() {
  std::lock_guard lock(mu_);
  position_ = 0;
  return kS_OK;
}

std::unique_ptr<VirtualFileFormatEnum> VirtualFileFormatEnum::Clone() {
  std::lock_guard lock(mu_);
  return std::make_unique<VirtualFileFormatEnum>(list_, position_);
}

// ---- VirtualFileDataObject ----

namespace {
std::vector<std::uint16_t> narrow_formats(const std::vector<std::uint32_t>& in) {
  std::vector<std::uint16_t> out;
  for (const auto f : in) {
    if (f < 0x10000) out.push_back(static_cast<std::uint16_t>(f));
  }
  return out;
}
}  // namespace

VirtualFileDataObject::VirtualFileDataObject(VfileFormats formats,
                                             std::vector<std::uint32_t> peer_formats, Render render,
                                             PumpStep pump,
                                             std::array<std::uint8_t, 16> owner_marker,
                                             std::shared_ptr<VfileRegistry> registry)
    : formats_(formats),
      peer_formats_(narrow_formats(peer_formats)),
      render_(std::move(render)),
      pump_(std::move(pump)),
      marker_(owner_marker),
      registry_(std::move(registry)) {}

std::vector<FormatEntry> VirtualFileDataObject::format_list() const {
  std::vector<FormatEntry> v{
      {formats_.descriptor, kTymedHglobal, -1},  {formats_.contents, kTymedIstream, -1},
      {formats_.drop_effect, kTymedHglobal, -1}, {formats_.history, kTymedHglobal, -1},
      {formats_.cloud, kTymedHglobal, -1},       {formats_.owner_marker, kTymedHglobal, -1},
  };
  for (const auto f : peer_formats_) v.push_back({f, kTymedHglobal, -1});
  return v;
}

std::uint32_t VirtualFileDataObject::QueryGetData(const FormatEntry* format) const {
  if (!format) return kE_POINTER;
  for (const auto& e : format_list()) {
    if (e.format == format->format && (e.tymed & format->tymed) != 0) return kS_OK;
  }
  return kDV_E_FORMATETC;
}

std::unique_ptr<VirtualFileFormatEnum> VirtualFileDataObject::EnumFormatEtc(
    std::uint32_t direction, std::uint32_t* code) const {
  if (direction != 1) {
    if (code) *code = kE_NOTIMPL;
    return nullptr;
  }
  if (code) *code = kS_OK;
  return std::make_unique<VirtualFileFormatEnum>(format_list());
}

std::expected<std::shared_ptr<const VfileDescriptor>, VfileError>
VirtualFileDataObject::get_vfile_descriptor(const VfileCaller& caller) {
  {
    std::lock_guard lock(mu_);
    if (descriptor_) return descriptor_;
  }
  std::expected<VfileGroupRef, VfileError> group;
  if (caller.owner_thread && !registry_->cached_group()) {
    group = registry_->wait_vfile_group(pump_);
  } else {
    group = registry_->current_vfile_group();
  }
  if (!group) return std::unexpected(group.error());
  auto d = std::make_shared<const VfileDescriptor>(build_file_group_descriptor(**group));
  ZV_INFO(kVfileTarget, "clipboard: файлы — дескриптор группы отдан",
          lg::field("tid", registry_->group_id()), lg::field("entries", d->index_map.size()),
          lg::field("skipped", d->skipped));
  std::lock_guard lock(mu_);
  descriptor_ = d;
  return d;
}

VfileGetResult VirtualFileDataObject::GetData(const FormatEntry* format,
                                              const VfileCaller& caller) {
  if (!format) return {kE_POINTER, {}};
  const std::uint16_t f = format->format;
  const bool peer = std::ranges::find(peer_formats_, f) != peer_formats_.end();
  const bool tested =
      f == formats_.contents || f == formats_.descriptor || (peer && f != kCfUnicodeText);
  if (tested && caller.monitor) {
    ZV_INFO(kVfileTarget, "clipboard: файлы — монитору буфера формат не отдан",
            lg::field("tid", registry_->group_id()), lg::field("cf", f),
            lg::field("outcome", "monitor"));
    return {kDV_E_FORMATETC, {}};
  }
  if ((format->tymed & kTymedIstream) != 0 && f == formats_.contents) {
    if (registry_->cancelled()) return {kCancelledCode, {}};
    auto d = get_vfile_descriptor(caller);
    if (!d) return {vfile_error_code(d.error()), {}};
    const std::int32_t lindex = format->lindex;
    if (lindex < 0 || static_cast<std::uint64_t>(lindex) >= (*d)->index_map.size())
      return {kDV_E_LINDEX, {}};
    const std::uint64_t index = (*d)->index_map[static_cast<std::size_t>(lindex)];
    auto group = registry_->current_vfile_group();
    if (!group) return {vfile_error_code(group.error()), {}};
    if (index >= (*group)->size() || (**group)[index].directory) return {kDV_E_LINDEX, {}};
    auto stream = std::make_shared<VirtualFileStream>(registry_, index, (**group)[index].size);
    return {kS_OK, {kTymedIstream, std::move(stream)}};
  }
  if ((format->tymed & kTymedHglobal) == 0) return {kDV_E_FORMATETC, {}};
  auto block = [](Bytes b) { return VfileGetResult{kS_OK, {kTymedHglobal, std::move(b)}}; };
  if (f == formats_.descriptor) {
    auto d = get_vfile_descriptor(caller);
    if (!d) return {vfile_error_code(d.error()), {}};
    return block((*d)->bytes);
  }
  if (peer) {
    auto bytes = render_ ? render_(registry_->group_id(), f) : std::nullopt;
    if (!bytes) return {kDV_E_FORMATETC, {}};
    return block(std::move(*bytes));
  }
  if (f == formats_.drop_effect) return block(Bytes{1, 0, 0, 0});
  if (f == formats_.history || f == formats_.cloud) return block(Bytes{0, 0, 0, 0});
  if (f == formats_.owner_marker) return block(Bytes(marker_.begin(), marker_.end()));
  return {kDV_E_FORMATETC, {}};
}

std::uint32_t VirtualFileDataObject::SetAsyncMode(bool on) {
  async_ = on;
  return kS_OK;
}

std::uint32_t VirtualFileDataObject::GetAsyncMode(bool* out) const {
  if (!out) return kE_POINTER;
  *out = async_;
  return kS_OK;
}

std::uint32_t VirtualFileDataObject::StartOperation() {
  in_operation_ = true;
  registry_->add_vfile_user();
  ZV_INFO(kVfileTarget, "clipboard: файлы — вставка начата",
          lg::field("tid", registry_->group_id()));
  return kS_OK;
}

std::uint32_t VirtualFileDataObject::InOperation(bool* out) const {
  if (!out) return kE_POINTER;
  *out = in_operation_;
  return kS_OK;
}

std::uint32_t VirtualFileDataObject::EndOperation(std::uint32_t result, std::uint32_t effects) {
  in_operation_ = false;
  ZV_INFO(kVfileTarget, "clipboard: файлы — вставка закончена",
          lg::field("tid", registry_->group_id()), lg::field("hr", fmt::format("0x{:08x}", result)),
          lg::field("effects", effects), lg::field("cancelled", result == kCancelledCode));
  registry_->release_vfile_group(result == kS_OK);
  return kS_OK;
}

}  // namespace zv::clipboard
