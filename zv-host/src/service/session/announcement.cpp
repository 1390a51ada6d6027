#include "service/session/announcement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "service/session/idle_notices.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kAnnouncementLog = "zv_host::service";

constexpr std::uint64_t bit(unsigned n) {
  return std::uint64_t{1} << n;
}

constexpr std::uint32_t kH264 = 1;
constexpr std::uint32_t kHevc = 2;
constexpr std::int32_t kChroma420 = 1;
constexpr std::int32_t kChroma444 = 2;
constexpr std::int32_t kChromaAvc444 = 3;

proto::CodecProfile with_chroma(proto::CodecProfile p, std::int32_t chroma) {
  p.chroma = static_cast<proto::ChromaFormat>(chroma);
  return p;
}

std::uint32_t codec_of(const proto::CodecProfile& p) {
  return static_cast<std::uint32_t>(p.codec);
}

}  // namespace

session::SessionSettings build_host_announcement(
    session::SessionSettings base, const std::optional<ipc::agent_event::SequenceHeader>& header) {
  if (base.encode.empty()) return base;
  proto::CodecProfile offer = base.encode.front();
  const bool avc444_configured = header && header->avc444_configured;
  const bool h264_switchable = header && header->hevc_configured;
  const std::uint8_t ltr_slots = header ? header->ltr_slots : 0;

  // The codec the encoder's parameter sets say, over the configured one.
  if (header) {
    const ParameterSets sets = classify_parameter_sets(header->parameter_sets);
    if (sets.present != 0 && !h264_switchable && sets.codec != codec_of(offer)) {
      ZV_INFO(kAnnouncementLog, "кодек объявления — по заголовку агента",
              app::log::field("configured", codec_of(offer)),
              app::log::field("actual", sets.codec));
      offer.codec = static_cast<proto::CodecKind>(sets.codec);
    }
  }

  // The offers for the chroma mode.
  std::vector<proto::CodecProfile> offers;
  if (static_cast<std::int32_t>(offer.chroma) != kChroma444) {
    offers.push_back(offer);
  } else {
    const bool native = header && !header->not_nvenc;
    if (native) offers.push_back(offer);
    if (avc444_configured) offers.push_back(with_chroma(offer, kChromaAvc444));
    if (avc444_configured || !native) offers.push_back(with_chroma(offer, kChroma420));
  }
  // An HEVC encoder that can switch to H.264 also offers H.264 4:2:0.
  if (!offers.empty() && h264_switchable && codec_of(offers.front()) == kHevc &&
      std::none_of(offers.begin(), offers.end(),
                   [](const proto::CodecProfile& p) { return codec_of(p) == kH264; })) {
    proto::CodecProfile h264 = with_chroma(offers.front(), kChroma420);
    h264.codec = static_cast<proto::CodecKind>(kH264);
    h264.ltr_slots = 0;
    offers.push_back(h264);
  }

  // Features that follow the offers.
  std::uint64_t features = base.features;
  if (avc444_configured &&
      std::any_of(offers.begin(), offers.end(), [](const proto::CodecProfile& p) {
        return static_cast<std::int32_t>(p.chroma) == kChromaAvc444;
      }))
    features |= bit(13) | bit(52);
  features &= ~bit(9);
  const std::uint32_t first = offers.empty() ? 0 : codec_of(offers.front());
  const bool ltr = ltr_slots > 1 && (first == kH264 || first == kHevc);
  for (auto& p : offers) p.ltr_slots = ltr && codec_of(p) == first ? 2 : 0;
  if (ltr) features |= bit(9);

  base.encode = std::move(offers);
  base.features = features;
  return base;
}

bool env_present(std::string_view name) {
  return std::getenv(std::string(name).c_str()) != nullptr;
}

void adjust_host_announcement(session::SessionSettings& a, const app::ResolvedConfig& s,
                              bool clipboard, bool files, const EnvPresent& env) {
  std::uint64_t f = a.features;
  if (!s.rendezvous.direct) f &= ~bit(50);
  if (env("ZV_TEST_HOST_NO_EARLY_CONFIG")) f &= ~bit(53);
  if (env("ZV_TEST_HOST_NO_NACK_DATAGRAM")) f &= ~bit(55);
  // Stream-resolution requests, unless `[host] resolution_switch` is off.
  if (s.host.resolution_switch)
    f |= bit(51);
  else
    f &= ~bit(51);
  if (s.audio.enabled) f |= bit(19) | bit(37);
  if (clipboard) f |= bit(16);
  f |= bit(23);
  if (files) f |= bit(18) | bit(39);
  if (clipboard && files) f |= bit(17) | bit(57);
  if (s.video.fec) f |= bit(8);
  a.features = f;
}

void offer_every_codec(session::SessionSettings& announced) {
  if (announced.encode.empty()) return;
  for (const std::uint32_t codec : {kH264, kHevc}) {
    if (std::any_of(
            announced.encode.begin(), announced.encode.end(), [&](const proto::CodecProfile& p) {
              return codec_of(p) == codec && static_cast<std::int32_t>(p.chroma) == kChroma420;
            }))
      continue;
    proto::CodecProfile p = with_chroma(announced.encode.front(), kChroma420);
    p.codec = static_cast<proto::CodecKind>(codec);
    p.ltr_slots = 0;
    announced.encode.push_back(p);
  }
}

session::SessionSettings session_announcement(
    const session::SessionSettings& base,
    const std::optional<ipc::agent_event::SequenceHeader>& header,
    const app::ResolvedConfig& settings, bool files, bool encoder_down) {
  auto announced = build_host_announcement(base, header);
  if (encoder_down) offer_every_codec(announced);
  const bool clipboard = settings.clipboard.direction != app::ClipboardDirection::Off;
  adjust_host_announcement(announced, settings, clipboard, files);
  return announced;
}

namespace {

std::string profile_text(const proto::CodecProfile& p) {
  return fmt::format("{}/{}/{}x{}@{}/ltr{}", static_cast<std::uint32_t>(p.codec),
                     static_cast<std::int32_t>(p.chroma), p.max_width, p.max_height, p.max_fps,
                     p.ltr_slots);
}

std::string profiles_text(const std::vector<proto::CodecProfile>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += profile_text(list[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> announcement_differences(const session::SessionSettings& sent,
                                                  const session::SessionSettings& now) {
  std::vector<std::string> out;
  const auto text = [&](std::string_view field, const std::string& a, const std::string& b) {
    if (a != b) out.push_back(fmt::format("{}: {} → {}", field, a, b));
  };
  if (sent.device_id != now.device_id) out.emplace_back("device_id");
  text("name", sent.name, now.name);
  text("version", sent.version, now.version);
  text("os", sent.os, now.os);
  if (sent.encode != now.encode)
    text("encode", profiles_text(sent.encode), profiles_text(now.encode));
  if (sent.decode != now.decode)
    text("decode", profiles_text(sent.decode), profiles_text(now.decode));
  if (sent.features != now.features)
    out.push_back(fmt::format("features: {:#x} → {:#x}", sent.features, now.features));
  if (sent.proto_version != now.proto_version)
    out.push_back(fmt::format("proto_version: {} → {}", sent.proto_version, now.proto_version));
  return out;
}

void warn_if_announcement_changed(const session::SessionSettings& sent,
                                  const session::SessionSettings& now) {
  const auto diff = announcement_differences(sent, now);
  if (diff.empty()) return;
  std::string joined;
  for (const auto& d : diff) (joined.empty() ? joined : joined += "; ") += d;
  ZV_WARN(kAnnouncementLog,
          "объявление хоста изменилось за время ожидания (предаутентификация): клиент "
          "уже получил прежнее",
          app::log::text("diff", joined));
}

}  // namespace zv::host::service
