/*
 * Asks the NVENC driver what each codec it offers can do and gathers the answers in one
 * NvencCodecCaps per known codec. The probe opens a session, lists the codec GUIDs, maps them to
 * VideoCodec, then queries the numbers in kNvencProbeCaps one by one and files each answer by its
 * number. The first failing call ends the probe with an error, so a returned list holds no
 * half-filled entry. Callers with an open session can also ask for a single capability directly.
 */
#include "zv/codec/nvenc_caps.hpp"

#include <cstring>

#include "zv/app/log.hpp"

namespace zv::codec {

namespace lg = app::log;

namespace {

constexpr std::string_view kProbeTarget = "zv_codec::caps::nvenc_probe";

// The vendor header's numbers for the capabilities it names (4:2:2 encoding, 59, is newer
// than the header and asked by number).
static_assert(NV_ENC_CAPS_WIDTH_MAX == 16 && NV_ENC_CAPS_HEIGHT_MAX == 17);
static_assert(NV_ENC_CAPS_WIDTH_MIN == 45 && NV_ENC_CAPS_HEIGHT_MIN == 46);
static_assert(NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES == 1);
static_assert(NV_ENC_CAPS_SUPPORT_YUV444_ENCODE == 33 && NV_ENC_CAPS_SUPPORT_10BIT_ENCODE == 39);
static_assert(NV_ENC_CAPS_NUM_MAX_LTR_FRAMES == 40 && NV_ENC_CAPS_SUPPORT_INTRA_REFRESH == 25);
static_assert(NV_ENC_CAPS_SINGLE_SLICE_INTRA_REFRESH == 50);
static_assert(NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT == 30);
static_assert(NV_ENC_CAPS_SUPPORT_SUBFRAME_READBACK == 23);
static_assert(NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE == 20);
static_assert(NV_ENC_CAPS_SUPPORT_DYNAMIC_SLICE_MODE == 27);
static_assert(NV_ENC_CAPS_SUPPORT_REF_PIC_INVALIDATION == 28);
static_assert(NV_ENC_CAPS_SUPPORT_EMPHASIS_LEVEL_MAP == 44);
static_assert(NV_ENC_CAPS_SUPPORT_CUSTOM_VBV_BUF_SIZE == 26);
static_assert(NV_ENC_CAPS_SUPPORT_LOOKAHEAD == 37 && NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ == 38);
static_assert(NV_ENC_CAPS_NUM_ENCODER_ENGINES == 49);

// A byte comparison is enough because GUID is 16 bytes without padding.
bool same_guid(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::optional<VideoCodec> codec_of(const GUID& g) {
  if (same_guid(g, NV_ENC_CODEC_H264_GUID)) return VideoCodec::H264;
  if (same_guid(g, NV_ENC_CODEC_HEVC_GUID)) return VideoCodec::Hevc;
  if (same_guid(g, kNvencCodecAv1Guid)) return VideoCodec::Av1;
  return std::nullopt;
}

// Call this straight after the failing call: the detail text is the session's last error, which a
// later call could replace.
NvencError probe_failed(const NvencSession& s, std::string_view call, NVENCSTATUS st) {
  NvencError e{NvencError::Kind::CallFailed};
  e.text = std::string(call);
  e.status = st;
  e.detail = nvenc_last_error(s);
  return e;
}

// For an entry of the driver's function list that is null, which is checked before the entry is
// called.
NvencError missing_member(std::string_view name) {
  NvencError e{NvencError::Kind::MissingFunction};
  e.text = std::string(name);
  return e;
}

// Clamps before the cast, since -1 would otherwise turn into 4294967295 and pass for a huge limit.
std::uint32_t non_negative(std::int32_t v) {
  return v < 0 ? 0u : static_cast<std::uint32_t>(v);
}

// Files one answer under its capability number. The labels are bare numbers tied to the vendor
// header by the assertions above, except 59. Limits and counts are clamped at 0; for yes/no
// capabilities any nonzero value means yes.
void store(NvencCodecCaps& c, std::uint32_t cap, std::int32_t v) {
  const bool flag = v != 0;
  switch (cap) {
    case 16:
      c.width_max = non_negative(v);
      break;
    case 17:
      c.height_max = non_negative(v);
      break;
    case 45:
      c.width_min = non_negative(v);
      break;
    case 46:
      c.height_min = non_negative(v);
      break;
    case 1:
      // Kept as a whole number and not reduced to a flag, because the driver answers with a bit
      // mask of modes.
      c.rate_control_modes = non_negative(v);
      break;
    case 33:
      c.yuv444 = flag;
      break;
    case 59:
      c.yuv422 = flag;
      break;
    case 39:
      c.ten_bit = flag;
      break;
    case 40:
      c.max_ltr_frames = non_negative(v);
      break;
    case 25:
      c.intra_refresh = flag;
      break;
    case 50:
      c.single_slice_intra_refresh = flag;
      break;
    case 30:
      c.async_encode = flag;
      break;
    case 23:
      c.subframe_readback = flag;
      break;
    case 20:
      c.dynamic_bitrate = flag;
      break;
    case 27:
      c.dynamic_slice_mode = flag;
      break;
    case 28:
      c.ref_pic_invalidation = flag;
      break;
    case 44:
      c.emphasis_level_map = flag;
      break;
    case 26:
      c.custom_vbv_size = flag;
      break;
    case 37:
      c.lookahead = flag;
      break;
    case 38:
      c.temporal_aq = flag;
      break;
    case 49:
      c.encoder_engines = non_negative(v);
      break;
    default:
      // An unlisted number is dropped silently, so a capability added to kNvencProbeCaps also
      // needs a case here.
      break;
  }
}

}  // namespace

std::expected<std::int32_t, NvencError> nvenc_get_cap(const NvencSession& session,
                                                      const GUID& codec, std::uint32_t cap) {
  auto* fn = session.fns().nvEncGetEncodeCaps;
  if (fn == nullptr) return std::unexpected(missing_member("nvEncGetEncodeCaps"));
  NV_ENC_CAPS_PARAM param{};
  // NVENC checks the version stamp of each parameter struct and refuses a call whose struct lacks
  // it.
  param.version = NV_ENC_CAPS_PARAM_VER;
  // The cast lets callers ask for numbers that the header's enum does not name, such as 59.
  param.capsToQuery = static_cast<NV_ENC_CAPS>(cap);
  int value = 0;
  if (const NVENCSTATUS st = fn(session.encoder(), codec, &param, &value); st != NV_ENC_SUCCESS) {
    return std::unexpected(probe_failed(session, "nvEncGetEncodeCaps", st));
  }
  return static_cast<std::int32_t>(value);
}

std::expected<std::uint32_t, NvencError> nvenc_encoder_engines(const NvencSession& session,
                                                               const GUID& codec) {
  auto v = nvenc_get_cap(session, codec, NV_ENC_CAPS_NUM_ENCODER_ENGINES);
  if (!v) return std::unexpected(std::move(v.error()));
  return non_negative(*v);
}

// Returns the codecs in the order the driver lists them. An error from any query discards the
// codecs gathered so far.
std::expected<std::vector<NvencCodecCaps>, NvencError> nvenc_probe_caps(CUcontext device) {
  auto session = nvenc_open_session(device);
  if (!session) return std::unexpected(std::move(session.error()));
  const NV_ENCODE_API_FUNCTION_LIST& fns = session->fns();
  if (fns.nvEncGetEncodeGUIDCount == nullptr) {
    return std::unexpected(missing_member("nvEncGetEncodeGUIDCount"));
  }
  std::uint32_t count = 0;
  if (const NVENCSTATUS st = fns.nvEncGetEncodeGUIDCount(session->encoder(), &count);
      st != NV_ENC_SUCCESS) {
    return std::unexpected(probe_failed(*session, "nvEncGetEncodeGUIDCount", st));
  }
  std::vector<GUID> guids;
  // No codecs is a valid answer: the list call is skipped and the result is an empty vector, not
  // an error.
  if (count > 0) {
    if (fns.nvEncGetEncodeGUIDs == nullptr) {
      return std::unexpected(missing_member("nvEncGetEncodeGUIDs"));
    }
    guids.assign(count, GUID{});
    std::uint32_t written = 0;
    if (const NVENCSTATUS st =
            fns.nvEncGetEncodeGUIDs(session->encoder(), guids.data(), count, &written);
        st != NV_ENC_SUCCESS) {
      return std::unexpected(probe_failed(*session, "nvEncGetEncodeGUIDs", st));
    }
    // Keeps only the entries the driver filled. With room for 3 and 2 written, 2 remain; the
    // minimum keeps a larger reported number from adding zeroed GUIDs.
    guids.resize(std::min(written, count));
  }
  std::vector<NvencCodecCaps> out;
  for (const GUID& g : guids) {
    const std::optional<VideoCodec> codec = codec_of(g);
    // A codec without a VideoCodec value is logged and skipped, so a newer driver does not make
    // the probe fail.
    if (!codec) {
      ZV_DEBUG(kProbeTarget, "NVENC объявил неизвестный кодек", lg::text("guid", guid_text(g)));
      continue;
    }
    NvencCodecCaps caps;
    caps.codec = *codec;
    for (const std::uint32_t cap : kNvencProbeCaps) {
      auto v = nvenc_get_cap(*session, g, cap);
      if (!v) return std::unexpected(std::move(v.error()));
      store(caps, cap, *v);
    }
    out.push_back(caps);
  }
  return out;
}

// Runs the full probe on a temporary private device, so the result holds all probed capabilities,
// the LTR frame count among them.
std::expected<std::vector<NvencCodecCaps>, NvencError> nvenc_query_ltr_slots() {
  auto device = create_private_device();
  if (!device) {
    NvencError e{NvencError::Kind::Gpu};
    e.csc.gpu = std::move(device.error());
    return std::unexpected(std::move(e));
  }
  // The device is a local that lives until the probe has returned, so its context stays valid
  // throughout; the result holds plain values.
  return nvenc_probe_caps(device->context());
}

}  // namespace zv::codec
