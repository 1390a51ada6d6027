// An emulated NVENC runtime (libnvidia-encode.so.1) built against the vendor header the back
// end uses, so both sides share one binary interface. It fills the function list, checks what
// it is given as a runtime would (version words, device type, sizes, GUIDs: otherwise
// NV_ENC_ERR_INVALID_VERSION or NV_ENC_ERR_INVALID_PARAM), keeps its sessions and their
// buffers, and answers as the script says (emu_common.hpp). Built in variants:
//   ZV_EMU_MAX_VERSION=<v>   the API version it reports (default: the header's)
//   ZV_EMU_NULL_MEMBER=<m>   a member of the function list it leaves null
#include <ffnvcodec/nvEncodeAPI.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu_codec.hpp"
#include "emu_common.hpp"

#ifndef ZV_EMU_MAX_VERSION
// The major version sits above four bits of minor version, so 12.1 is (12 << 4) | 1 = 193. This
// differs from the layout of NVENCAPI_VERSION, which open_session_ex compares with.
#define ZV_EMU_MAX_VERSION ((NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION)
#endif

namespace {

// The AV1 codec GUID of later vendor headers (this header predates AV1).
constexpr GUID kAv1Guid = {
    0x0a352289, 0x0aa7, 0x4759, {0x86, 0x2d, 0x5d, 0x15, 0xcd, 0x16, 0xd2, 0x54}};

bool same(const GUID& a, const GUID& b) {
  // A bytewise comparison is enough because a GUID is 4 + 2 + 2 + 8 = 16 bytes with no padding
  // between its fields.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A registered CUDA buffer: the runtime reads the picture from it at submission.
struct Registration {
  // Numbered from 1 within the session; the log lines name a registration by it.
  int id = 0;
  // The address of the caller's memory, which is not owned here. It has to stay allocated until
  // encode_picture has read the picture.
  std::uintptr_t buffer = 0;
  std::uint32_t width = 0, height = 0, pitch = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  // Set by map_input and cleared by unmap_input; encode_picture refuses a registration that is not
  // mapped.
  bool mapped = false;
};

// What a bitstream buffer holds after a submission.
struct Output {
  bool submitted = false;
  bool locked = false;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> slice_starts;  // from the runtime's own NAL scan
  // Set when the picture is submitted. The bytes already exist by then, and this time alone makes
  // the picture look unfinished to lock_bitstream.
  std::chrono::steady_clock::time_point ready_at;
  NV_ENC_PIC_TYPE type = NV_ENC_PIC_TYPE_P;
  std::uint64_t picture = 0;  // 1-based submission number
  std::uint32_t polls = 0;    // doNotWait polls answered for this picture
  // How many slices the sub-frame polls have shown so far; a poll that gets past the busy test
  // raises it by one at most.
  std::uint32_t revealed = 0;
  // The mark request and the prediction bitmap of the submission, kept so that the lock can report
  // them back.
  bool ltr_mark = false;
  std::uint32_t ltr_mark_idx = 0, ltr_bitmap = 0;
};

struct Session {
  std::uint32_t magic = 0x5A56454E;
  int id = 0;
  bool initialised = false;
  // Copied from enableEncodeAsync by initialize; register_event refuses a session without it.
  bool async = false;
  bool sub_frame = false;
  bool hevc = false;
  bool yuv444 = false;
  std::uint32_t width = 0, height = 0, fps = 0, slices = 1;
  std::uint32_t ltr_frames = 0;  // long-term reference slots the session was set up with
  // The encoder's number of the picture each long-term slot holds.
  std::array<std::optional<std::uint64_t>, 32> ltr_pictures;
  // Counts accepted submissions. The number picks the script lines that apply to a picture.
  std::uint64_t pictures = 0;
  std::set<void*> events;
  std::set<void*> bitstreams;
  // Keyed by bitstream buffer. A new submission to the same buffer replaces the whole entry,
  // including its poll count and its revealed slices.
  std::map<void*, Output> outputs;
  std::set<Registration*> registrations;
  // The latest rates from initialize or reconfigure, kept here because the encoder may not exist
  // yet when they arrive.
  zv_emu::RateControl rc;
  std::unique_ptr<zv_emu::SoftEncoder> encoder;  // made on first use
  int next_registration = 1;
  std::uint64_t unlocks = 0;
  std::string last_error;
};

// Not recursive, so session_of and registration_of, which take it themselves, must be called
// before a function locks it.
std::mutex g_mutex;
std::set<Session*> g_sessions;
int g_next_id = 1;

// Turns a caller's handle into a session by looking its address up in the set, without
// dereferencing it. Null, unknown and destroyed handles all give null, which the entry points
// report as NV_ENC_ERR_INVALID_ENCODERDEVICE.
Session* session_of(void* encoder) {
  std::lock_guard lock(g_mutex);
  auto* s = static_cast<Session*>(encoder);
  return g_sessions.count(s) != 0 ? s : nullptr;
}

// An unknown GUID gives an empty word. The callers use this both for the log and as the test for a
// supported codec.
std::string codec_word(const GUID& g) {
  if (same(g, NV_ENC_CODEC_H264_GUID)) return "H264";
  if (same(g, NV_ENC_CODEC_HEVC_GUID)) return "HEVC";
  if (same(g, kAv1Guid)) return "AV1";
  return {};
}

// Index 0 is P1, so the number in the word is i + 1. An empty result means the GUID is none of
// these seven presets.
std::string preset_word(const GUID& g) {
  const GUID* presets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                           &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                           &NV_ENC_PRESET_P7_GUID};
  for (int i = 0; i < 7; ++i) {
    if (same(g, *presets[i])) return "P" + std::to_string(i + 1);
  }
  return {};
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" or a codec word.
bool parse_guid(const std::string& w, GUID& g) {
  // The comma operator assigns the GUID and then yields true as the return value.
  if (w == "H264") return g = NV_ENC_CODEC_H264_GUID, true;
  if (w == "HEVC") return g = NV_ENC_CODEC_HEVC_GUID, true;
  if (w == "AV1") return g = kAv1Guid, true;
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  // The text has eleven fields: three numbers, then eight bytes, of which two stand before the
  // last dash and six after it. They are read into unsigned variables and narrowed afterwards,
  // because %x writes a full unsigned. Fewer than eleven matches means a malformed word.
  if (std::sscanf(w.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1],
                  &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return false;
  }
  g.Data1 = d1;
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(b[i]);
  return true;
}

std::vector<GUID> scripted_guids(const zv_emu::Script& s) {
  std::vector<GUID> out;
  const auto* l = s.find("guids");
  // No `guids` line means the default pair, while a `guids` line with nothing after it means an
  // empty list, which emulates a driver that offers no codec.
  if (l == nullptr) return {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID};
  for (std::size_t i = 1; i < l->size(); ++i) {
    GUID g{};
    // A word that does not parse is skipped, so it shortens the list instead of leaving a zero
    // GUID in it.
    if (parse_guid((*l)[i], g)) out.push_back(g);
  }
  return out;
}

bool listed(const zv_emu::Script& s, const GUID& g) {
  for (const GUID& x : scripted_guids(s)) {
    if (same(x, g)) return true;
  }
  return false;
}

// "\xNN" escapes become their bytes.
std::string unescape(const std::string& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The escape needs four characters, so the last of them, at i + 3, must still lie inside the
    // text. A shorter tail is copied as it stands.
    if (t[i] == '\\' && i + 3 < t.size() && t[i + 1] == 'x') {
      out += static_cast<char>(std::strtoul(t.substr(i + 2, 2).c_str(), nullptr, 16));
      // Together with the loop's own step this passes the four characters: `\x41` at index 0
      // becomes one `A` and reading goes on at index 4.
      i += 3;
    } else {
      out += t[i];
    }
  }
  return out;
}

// Logs the call, then answers its scripted status (noting it as the session's last error).
NVENCSTATUS enter(const zv_emu::Script& s, const std::string& call, const std::string& detail,
                  Session* session) {
  // The entry points that go through here do so before they check their arguments. A call with a
  // null or wrong argument is therefore logged and counted too, and a scripted status comes ahead
  // of the error that the arguments would have earned.
  zv_emu::log_call(detail.empty() ? call : call + " " + detail);
  const auto st = static_cast<NVENCSTATUS>(zv_emu::scripted_status(s, call));
  // The session may be null, either because none exists yet or because the handle is unknown; then
  // the status is returned with no text kept.
  if (st != NV_ENC_SUCCESS && session != nullptr) {
    session->last_error = "сценарий: " + call + " отказал";
  }
  return st;
}

// Keeps the reason for last_error to report and hands the status back, so a check can refuse in
// one return statement. A null session loses the text but not the status.
NVENCSTATUS refuse(Session* session, NVENCSTATUS st, const std::string& why) {
  if (session != nullptr) session->last_error = why;
  return st;
}

// Default capability answers: a capable 4:4:4 encoder with two LTR frames.
int default_cap(int cap) {
  switch (cap) {
    case NV_ENC_CAPS_WIDTH_MAX:
    case NV_ENC_CAPS_HEIGHT_MAX:
      return 4096;
    case NV_ENC_CAPS_WIDTH_MIN:
    case NV_ENC_CAPS_HEIGHT_MIN:
      return 145;
    case NV_ENC_CAPS_SUPPORTED_RATECONTROL_MODES:
      return 0x3F;
    case NV_ENC_CAPS_NUM_MAX_LTR_FRAMES:
      return 2;
    case NV_ENC_CAPS_NUM_ENCODER_ENGINES:
      return 1;
    default:
      // A capability not named above answers 1, which reads as supported for those that are yes or
      // no questions.
      return 1;
  }
}

NVENCSTATUS NVENCAPI open_session_ex(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
  const auto s = zv_emu::Script::read();
  if (NVENCSTATUS st = enter(s, "nvEncOpenEncodeSessionEx", "", nullptr); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (p == nullptr || encoder == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  // The API version is a separate field from the structure version, and both must match the header
  // this runtime was built with.
  if (p->apiVersion != NVENCAPI_VERSION) return NV_ENC_ERR_INVALID_VERSION;
  if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA || p->device == nullptr) {
    return NV_ENC_ERR_INVALID_PARAM;
  }
  // Success with a null handle creates no session, so there is no `opened` line in the log and
  // nothing to destroy.
  if (s.number("null_handle", 0) != 0) {
    *encoder = nullptr;
    return NV_ENC_SUCCESS;
  }
  auto* session = new Session;
  {
    std::lock_guard lock(g_mutex);
    session->id = g_next_id++;
    // From here the set keeps the session until destroy_encoder removes and deletes it. The handle
    // given to the caller is the session's address.
    g_sessions.insert(session);
  }
  *encoder = session;
  zv_emu::log_call("opened " + std::to_string(session->id));
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI guid_count(void* encoder, uint32_t* count) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncGetEncodeGUIDCount", "", session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (count == nullptr) return NV_ENC_ERR_INVALID_PTR;
  *count = static_cast<uint32_t>(scripted_guids(s).size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI guids(void* encoder, GUID* out, uint32_t size, uint32_t* written) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncGetEncodeGUIDs", std::to_string(size), session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (out == nullptr || written == nullptr) return NV_ENC_ERR_INVALID_PTR;
  const auto all = scripted_guids(s);
  std::size_t n = std::min<std::size_t>(all.size(), size);
  // The script can lower the number but not raise it above the list or the caller's array. With
  // three GUIDs, size 2 and `guids_written 1` the result is 1; with `guids_written 9` it stays 2.
  n = std::min<std::size_t>(n, s.number("guids_written", n));
  for (std::size_t i = 0; i < n; ++i) out[i] = all[i];
  *written = static_cast<uint32_t>(n);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI encode_caps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* p, int* value) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  const std::string word = codec_word(codec);
  // A null parameter block is logged as capability -1, so the call still leaves a line before it
  // is refused below.
  const int cap = p != nullptr ? static_cast<int>(p->capsToQuery) : -1;
  if (NVENCSTATUS st = enter(s, "nvEncGetEncodeCaps", word + " " + std::to_string(cap), session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr || value == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_CAPS_PARAM_VER) return NV_ENC_ERR_INVALID_VERSION;
  if (!listed(s, codec)) return refuse(session, NV_ENC_ERR_INVALID_PARAM, "codec not listed");
  // A codec's own answer comes before the answer for every codec.
  int answer = default_cap(cap);
  // The general key is scanned first and the codec's key second, each match overwriting the last.
  // With `cap 7 0` and `cap_HEVC 7 1`, HEVC answers 1 and H264 answers 0, whatever the order of
  // the lines. Among lines of the same key the last one counts, unlike Script::find, which takes
  // the first.
  for (const std::string& key : {std::string("cap"), "cap_" + word}) {
    for (const auto& l : s.lines) {
      if (l.size() == 3 && l[0] == key && std::stoi(l[1]) == cap) {
        answer = static_cast<int>(std::strtol(l[2].c_str(), nullptr, 0));
      }
    }
  }
  *value = answer;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI preset_config_ex(void* encoder, GUID codec, GUID preset,
                                      NV_ENC_TUNING_INFO tuning, NV_ENC_PRESET_CONFIG* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncGetEncodePresetConfigEx",
                             codec_word(codec) + " " + preset_word(preset) + " " +
                                 std::to_string(static_cast<int>(tuning)),
                             session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr) return NV_ENC_ERR_INVALID_PTR;
  // Both version words are input: the caller has to set the one in the nested configuration as
  // well as the outer one.
  if (p->version != NV_ENC_PRESET_CONFIG_VER || p->presetCfg.version != NV_ENC_CONFIG_VER) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  const std::string cw = codec_word(codec);
  // AV1 can be listed by the script and answer capability queries, but it has no preset
  // configuration here.
  if ((cw != "H264" && cw != "HEVC") || !listed(s, codec)) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "codec not offered");
  }
  if (preset_word(preset).empty() || tuning <= NV_ENC_TUNING_INFO_UNDEFINED ||
      tuning >= NV_ENC_TUNING_INFO_COUNT) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "bad preset or tuning");
  }
  // Only the fields below are written. The rest of the structure keeps what the caller put there,
  // so it should arrive zeroed.
  NV_ENC_CONFIG& c = p->presetCfg;
  c.gopLength = 250;
  c.frameIntervalP = 1;
  c.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  // The order is P, B, intra: 28 for P pictures, 31 for B pictures and 25 for intra pictures.
  c.rcParams.constQP = {28, 31, 25};
  c.rcParams.averageBitRate = 5'000'000;
  const auto rc_flags = static_cast<std::uint32_t>(s.number("preset_rc_flags", 0));
  // The flags are bit-fields, which have no address of their own. Their word follows the 4-byte
  // vbvInitialDelay, so it is reached from that field and written whole, as 0 when the script
  // names none.
  std::memcpy(reinterpret_cast<std::uint8_t*>(&c.rcParams.vbvInitialDelay) + 4, &rc_flags, 4);
  if (cw == "H264") {
    const auto f = static_cast<std::uint32_t>(s.number("preset_h264_flags", 0));
    // The H.264 configuration begins with its flag word, so the copy goes to the start of the
    // structure. The named fields set next lie behind it and are not touched by it.
    std::memcpy(&c.encodeCodecConfig.h264Config, &f, 4);
    c.encodeCodecConfig.h264Config.idrPeriod = 250;
    c.encodeCodecConfig.h264Config.maxNumRefFrames = 4;
    c.encodeCodecConfig.h264Config.chromaFormatIDC = 1;
  } else {
    const auto f = static_cast<std::uint32_t>(s.number("preset_hevc_flags", 0));
    // In the HEVC configuration the flag word comes after maxCUSize, so it is found 4 bytes past
    // that field.
    std::memcpy(reinterpret_cast<std::uint8_t*>(&c.encodeCodecConfig.hevcConfig.maxCUSize) + 4, &f,
                4);
    c.encodeCodecConfig.hevcConfig.idrPeriod = 250;
    c.encodeCodecConfig.hevcConfig.maxNumRefFramesInDPB = 5;
    c.encodeCodecConfig.hevcConfig.numRefL0 = NV_ENC_NUM_REF_FRAMES_AUTOSELECT;
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  std::string detail;
  if (p != nullptr) {
    std::uint32_t flags = 0;
    // The bit-fields after enablePTD are read as one word for the log. With just
    // reportSliceOffsets and enableSubFrameWrite set, the two lowest bits, the line ends in
    // `flags=0x3`.
    std::memcpy(&flags, reinterpret_cast<const std::uint8_t*>(&p->enablePTD) + 4, 4);
    char text[96];
    std::snprintf(text, sizeof text, "%s %s %ux%u async=%u flags=0x%X",
                  codec_word(p->encodeGUID).c_str(), preset_word(p->presetGUID).c_str(),
                  p->encodeWidth, p->encodeHeight, p->enableEncodeAsync, flags);
    detail = text;
  }
  if (NVENCSTATUS st = enter(s, "nvEncInitializeEncoder", detail, session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr || p->encodeConfig == nullptr) return NV_ENC_ERR_INVALID_PTR;
  // Three nested structures carry their own version words, and a wrong one in any of them fails
  // the call.
  if (p->version != NV_ENC_INITIALIZE_PARAMS_VER || p->encodeConfig->version != NV_ENC_CONFIG_VER ||
      p->encodeConfig->rcParams.version != NV_ENC_RC_PARAMS_VER) {
    return refuse(session, NV_ENC_ERR_INVALID_VERSION, "structure version");
  }
  const std::string cw = codec_word(p->encodeGUID);
  if ((cw != "H264" && cw != "HEVC") || preset_word(p->presetGUID).empty()) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "codec or preset GUID");
  }
  // Both sides must be even because NV12 halves the chroma planes each way. The limit of 4096 is
  // fixed here and does not follow a `cap` line that answers another maximum.
  if (p->encodeWidth == 0 || p->encodeHeight == 0 || p->encodeWidth % 2 != 0 ||
      p->encodeHeight % 2 != 0 || p->encodeWidth > 4096 || p->encodeHeight > 4096 ||
      p->frameRateNum == 0 || p->frameRateDen == 0) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "size or frame rate");
  }
  if (p->bufferFormat != NV_ENC_BUFFER_FORMAT_NV12 &&
      p->bufferFormat != NV_ENC_BUFFER_FORMAT_AYUV) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "input format");
  }
  // Slice offsets and sub-frame writes are read by polling the lock, so they are refused together
  // with completion events.
  if (p->enableEncodeAsync != 0 && (p->reportSliceOffsets != 0 || p->enableSubFrameWrite != 0)) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "slice offsets need synchronous mode");
  }
  const NV_ENC_CONFIG& c = *p->encodeConfig;
  session->hevc = cw == "HEVC";
  session->yuv444 = p->bufferFormat == NV_ENC_BUFFER_FORMAT_AYUV;
  session->width = p->encodeWidth;
  session->height = p->encodeHeight;
  // An integer division, which drops the fraction: 60000/1001 gives 59.
  session->fps = p->frameRateNum / p->frameRateDen;
  // Read as a number of slices, the meaning it has under slice mode 3. A value of 0 becomes one
  // slice on the next statement.
  session->slices = session->hevc ? c.encodeCodecConfig.hevcConfig.sliceModeData
                                  : c.encodeCodecConfig.h264Config.sliceModeData;
  if (session->slices == 0) session->slices = 1;
  session->sub_frame = p->enableSubFrameWrite != 0;
  // The slot count matters only when LTR is enabled; otherwise it is 0, and encoder_of then asks
  // for a single kept reference.
  session->ltr_frames = session->hevc ? (c.encodeCodecConfig.hevcConfig.enableLTR != 0
                                             ? c.encodeCodecConfig.hevcConfig.ltrNumFrames
                                             : 0)
                                      : (c.encodeCodecConfig.h264Config.enableLTR != 0
                                             ? c.encodeCodecConfig.h264Config.ltrNumFrames
                                             : 0);
  session->rc = {c.rcParams.averageBitRate, c.rcParams.maxBitRate, c.rcParams.vbvBufferSize};
  // Reached only once the checks have passed, so a refused initialisation leaves the session
  // unable to create bitstream buffers.
  session->initialised = true;
  session->async = p->enableEncodeAsync != 0;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_bitstream(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncCreateBitstreamBuffer", "", session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER) return NV_ENC_ERR_INVALID_VERSION;
  if (!session->initialised) return refuse(session, NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "init");
  // One byte is enough, as the allocation serves just as a unique handle. The coded bytes live in
  // the Output stored under it.
  void* buffer = std::malloc(1);
  std::lock_guard lock(g_mutex);
  session->bitstreams.insert(buffer);
  p->bitstreamBuffer = buffer;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroy_bitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncDestroyBitstreamBuffer", "", session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  std::lock_guard lock(g_mutex);
  // A handle that is not in this session's set is refused before std::free sees it, which covers a
  // second destroy as well.
  if (session->bitstreams.erase(buffer) == 0) return NV_ENC_ERR_INVALID_PARAM;
  std::free(buffer);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI register_event(void* encoder, NV_ENC_EVENT_PARAMS* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncRegisterAsyncEvent", "", session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_EVENT_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  // Events belong to asynchronous sessions, so a synchronous one refuses them even when the
  // pointer is good.
  if (p->completionEvent == nullptr || !session->async) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "event");
  }
  std::lock_guard lock(g_mutex);
  // The event is recorded so that destroy_encoder can report those that were not unregistered.
  session->events.insert(p->completionEvent);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unregister_event(void* encoder, NV_ENC_EVENT_PARAMS* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncUnregisterAsyncEvent", "", session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_EVENT_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  std::lock_guard lock(g_mutex);
  return session->events.erase(p->completionEvent) != 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PARAM;
}

// The session's real encoder, made when first needed: a session that is only opened and
// configured never starts one.
zv_emu::SoftEncoder* encoder_of(Session& s) {
  if (s.encoder == nullptr) {
    // The size, frame rate, slice count and rates are taken as they stand at this moment. A null
    // result is possible, and both callers turn it into NV_ENC_ERR_GENERIC.
    s.encoder = s.hevc ? zv_emu::X265::create(s.width, s.height, s.fps, s.slices, s.yuv444, s.rc)
                       : zv_emu::X264::create(s.width, s.height, s.fps, s.slices, s.yuv444, s.rc,
                                              s.ltr_frames > 0 ? zv_emu::kKeptReferences : 1);
  }
  return s.encoder.get();
}

// Accepts a null session and gives null for it, so callers can look the handle up before they have
// checked the session. As in session_of, an unknown handle is compared and not dereferenced.
Registration* registration_of(Session* session, void* handle) {
  std::lock_guard lock(g_mutex);
  auto* r = static_cast<Registration*>(handle);
  return session != nullptr && session->registrations.count(r) != 0 ? r : nullptr;
}

NVENCSTATUS NVENCAPI register_resource(void* encoder, NV_ENC_REGISTER_RESOURCE* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  std::string detail;
  if (p != nullptr && session != nullptr) {
    // This is the number the registration will get if it succeeds. A refused call does not use it
    // up, so the next attempt logs the same number.
    detail = std::to_string(session->next_registration) + " " + std::to_string(p->width) + "x" +
             std::to_string(p->height) +
             (p->bufferFormat == NV_ENC_BUFFER_FORMAT_AYUV ? " AYUV" : " NV12");
  }
  if (NVENCSTATUS st = enter(s, "nvEncRegisterResource", detail, session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr || p->resourceToRegister == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_REGISTER_RESOURCE_VER) return NV_ENC_ERR_INVALID_VERSION;
  // The buffer has to match the session exactly in size and format, since encode_picture hands its
  // planes straight to an encoder made for that size.
  if (p->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR || p->width != session->width ||
      p->height != session->height || p->pitch % 4 != 0 || p->bufferUsage != NV_ENC_INPUT_IMAGE ||
      p->bufferFormat !=
          (session->yuv444 ? NV_ENC_BUFFER_FORMAT_AYUV : NV_ENC_BUFFER_FORMAT_NV12)) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "registration");
  }
  auto* r = new Registration;
  r->buffer = reinterpret_cast<std::uintptr_t>(p->resourceToRegister);
  r->width = p->width;
  r->height = p->height;
  r->pitch = p->pitch;
  r->format = p->bufferFormat;
  std::lock_guard lock(g_mutex);
  r->id = session->next_registration++;
  session->registrations.insert(r);
  // The handle is the record's address. The session owns the record until unregister_resource or
  // destroy_encoder deletes it.
  p->registeredResource = r;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unregister_resource(void* encoder, NV_ENC_REGISTERED_PTR handle) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  // Looked up before the call is logged so that the line can carry the registration's number; an
  // unknown handle is logged as `?`.
  Registration* r = registration_of(session, handle);
  if (NVENCSTATUS st = enter(s, "nvEncUnregisterResource",
                             r != nullptr ? std::to_string(r->id) : std::string("?"), session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (r == nullptr) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
  std::lock_guard lock(g_mutex);
  session->registrations.erase(r);
  // Deletes the record only. The buffer it describes is the caller's to free.
  delete r;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI map_input(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  Registration* r = p != nullptr ? registration_of(session, p->registeredResource) : nullptr;
  if (NVENCSTATUS st = enter(s, "nvEncMapInputResource",
                             r != nullptr ? std::to_string(r->id) : std::string("?"), session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_MAP_INPUT_RESOURCE_VER) return NV_ENC_ERR_INVALID_VERSION;
  if (r == nullptr) return NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
  // One mapping at a time: a second one is refused until unmap_input clears the flag.
  if (r->mapped) return refuse(session, NV_ENC_ERR_RESOURCE_REGISTER_FAILED, "mapped twice");
  r->mapped = true;
  // The mapped handle is the registration pointer again, which is why encode_picture and
  // unmap_input can pass it to registration_of.
  p->mappedResource = r;
  p->mappedBufferFmt = r->format;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unmap_input(void* encoder, NV_ENC_INPUT_PTR mapped) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  Registration* r = registration_of(session, mapped);
  if (NVENCSTATUS st = enter(s, "nvEncUnmapInputResource",
                             r != nullptr ? std::to_string(r->id) : std::string("?"), session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (r == nullptr || !r->mapped) return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
  r->mapped = false;
  return NV_ENC_SUCCESS;
}

// The picture of a registered buffer as planes: NV12 (the UV plane right after the Y plane at
// the same pitch) to I420, AYUV (bytes V, U, Y, A) to I444.
zv_emu::Planes read_planes(const Registration& r) {
  zv_emu::Planes out;
  out.width = r.width;
  out.height = r.height;
  const auto* base = reinterpret_cast<const std::uint8_t*>(r.buffer);
  const std::size_t w = r.width, h = r.height;
  if (r.format == NV_ENC_BUFFER_FORMAT_AYUV) {
    out.yuv444 = true;
    out.y.resize(w * h);
    out.u.resize(w * h);
    out.v.resize(w * h);
    for (std::size_t y = 0; y < h; ++y) {
      // The pitch counts bytes and may exceed the row's own 4 * w bytes, so rows are stepped by
      // pitch while the output planes are packed at w.
      const std::uint8_t* row = base + y * r.pitch;
      for (std::size_t x = 0; x < w; ++x) {
        out.v[y * w + x] = row[4 * x];
        out.u[y * w + x] = row[4 * x + 1];
        out.y[y * w + x] = row[4 * x + 2];
      }
    }
    return out;
  }
  out.y.resize(w * h);
  // Each chroma plane is half as wide and half as high: 640x480 gives 307200 luma bytes and 76800
  // for each of U and V.
  out.u.resize(w * h / 4);
  out.v.resize(w * h / 4);
  for (std::size_t y = 0; y < h; ++y) std::memcpy(&out.y[y * w], base + y * r.pitch, w);
  // The padding of the luma rows counts too: with pitch 768 and height 480 the UV plane starts at
  // byte 368640. The size_t operand keeps the product from being computed in 32 bits.
  const std::uint8_t* uv = base + std::size_t{r.pitch} * h;
  for (std::size_t y = 0; y < h / 2; ++y) {
    for (std::size_t x = 0; x < w / 2; ++x) {
      // U and V alternate in the UV row, so sample x takes bytes 2x and 2x + 1.
      out.u[y * (w / 2) + x] = uv[y * r.pitch + 2 * x];
      out.v[y * (w / 2) + x] = uv[y * r.pitch + 2 * x + 1];
    }
  }
  return out;
}

// Where each coded slice starts: byte 0 for the first (the units ahead of it travel with it),
// then the start code of every later slice NAL unit.
std::vector<std::uint32_t> slice_starts(const std::vector<std::uint8_t>& b, bool hevc) {
  std::vector<std::uint32_t> out;
  // Four bytes are inspected at each position, so the bound keeps i + 3 inside the buffer.
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] != 0 || b[i + 1] != 0) continue;
    std::size_t header = 0;
    if (b[i + 2] == 1) {
      header = i + 3;
    } else if (b[i + 2] == 0 && b[i + 3] == 1) {
      // For a four-byte start code i is its first zero, so the offset recorded for a slice
      // includes that zero.
      header = i + 4;
    } else {
      continue;
    }
    if (header >= b.size()) break;
    // The type is the low five bits of an H.264 header byte, so 0x65 gives 5, an IDR slice. In
    // HEVC it is the six bits below the top one, so 0x26 gives 19, also an IDR slice.
    const unsigned type = hevc ? (b[header] >> 1) & 0x3F : b[header] & 0x1F;
    // Coded slices are types 1 to 5 in H.264 and 0 to 31 in HEVC. Parameter sets and SEI fall
    // outside and get no entry.
    const bool vcl = hevc ? type < 32 : (type >= 1 && type <= 5);
    // With parameter sets at 0 and 30 and slices at 40 and 900, the result is {0, 900}: the first
    // slice's offset is pulled back to cover what precedes it.
    if (vcl) out.push_back(out.empty() ? 0 : static_cast<std::uint32_t>(i));
    // Jumps to the header byte, past the start code. Otherwise the last three bytes of a four-byte
    // code would match again as a three-byte one and the slice would be counted twice.
    i = header;
  }
  return out;
}

// "<key> <picture> <n>" for this picture, else "<key> <n>", else the fallback.
std::uint64_t scripted_at(const zv_emu::Script& s, const std::string& key, std::uint64_t picture,
                          std::uint64_t fallback) {
  std::uint64_t every = fallback;
  for (const auto& l : s.lines) {
    if (l[0] != key) continue;
    // A line for this very picture returns at once, wherever it stands, while the general value
    // waits until the scan ends. With `delay_ms 5` and `delay_ms 3 40`, picture 3 gets 40 and the
    // others 5.
    if (l.size() == 3 && std::strtoull(l[1].c_str(), nullptr, 0) == picture) {
      return std::strtoull(l[2].c_str(), nullptr, 0);
    }
    if (l.size() == 2) every = std::strtoull(l[1].c_str(), nullptr, 0);
  }
  return every;
}

NVENCSTATUS NVENCAPI encode_picture(void* encoder, NV_ENC_PIC_PARAMS* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  std::string detail;
  if (p != nullptr) {
    // Both references view the same union, so which one is meaningful depends on the session's
    // codec. Without a session the H.264 layout is used for the log line.
    const NV_ENC_PIC_PARAMS_H264& h = p->codecPicParams.h264PicParams;
    const NV_ENC_PIC_PARAMS_HEVC& v = p->codecPicParams.hevcPicParams;
    const bool hevc = session != nullptr && session->hevc;
    detail = "frame=" + std::to_string(p->frameIdx) +
             " flags=" + std::to_string(p->encodePicFlags) +
             " mark=" + std::to_string(hevc ? v.ltrMarkFrame : h.ltrMarkFrame) + "/" +
             std::to_string(hevc ? v.ltrMarkFrameIdx : h.ltrMarkFrameIdx) +
             " use=" + std::to_string(hevc ? v.ltrUseFrames : h.ltrUseFrames) + "/" +
             std::to_string(hevc ? v.ltrUseFrameBitmap : h.ltrUseFrameBitmap);
  }
  if (NVENCSTATUS st = enter(s, "nvEncEncodePicture", detail, session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_PIC_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  // The input has to be the result of map_input, still mapped, and from this same session.
  Registration* r = registration_of(session, p->inputBuffer);
  if (r == nullptr || !r->mapped) return refuse(session, NV_ENC_ERR_INVALID_PARAM, "input");
  if (session->bitstreams.count(p->outputBitstream) == 0) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "output buffer");
  }
  if (p->inputWidth != session->width || p->inputHeight != session->height ||
      p->bufferFmt != r->format || p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "picture");
  }
  // Counted after the argument checks, so a refused submission does not shift the numbers that the
  // script's picture lines refer to.
  const std::uint64_t n = ++session->pictures;
  // The fallback 0 matches no picture, as n starts at 1. The picture named keeps its number but is
  // not encoded, and nothing is stored under its output buffer.
  if (s.number("need_more_input", 0) == n) {
    return NV_ENC_ERR_NEED_MORE_INPUT;
  }
  Output o;
  o.submitted = true;
  o.picture = n;
  zv_emu::CodedPicture coded;
  const bool force = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
  const NV_ENC_PIC_PARAMS_H264& h = p->codecPicParams.h264PicParams;
  const NV_ENC_PIC_PARAMS_HEVC& v = p->codecPicParams.hevcPicParams;
  const bool from_ltr = (session->hevc ? v.ltrUseFrames : h.ltrUseFrames) != 0;
  const std::uint32_t use_bitmap = session->hevc ? v.ltrUseFrameBitmap : h.ltrUseFrameBitmap;
  // The picture is predicted from the lowest slot of the bitmap that holds one; a bitmap of
  // empty slots leaves the encoder nothing to predict from but an intra picture.
  std::optional<std::uint64_t> predict_from;
  if (from_ltr) {
    // The largest number stands for a reference that does not exist. It stays when no slot named
    // in the bitmap is filled, which is different from an empty optional, where no long-term
    // reference was asked for.
    predict_from = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < session->ltr_pictures.size(); ++i) {
      // Slots are tried from 0 upwards. With bitmap 0b110, slot 1 empty and slot 2 holding picture
      // 7, the prediction comes from 7.
      if ((use_bitmap >> i & 1) != 0 && session->ltr_pictures[i]) {
        predict_from = session->ltr_pictures[i];
        break;
      }
    }
  }
  zv_emu::SoftEncoder* enc = encoder_of(*session);
  // Encoding finishes inside this call, and the planes are copied out of the caller's buffer for
  // it. A scripted delay just postpones when the lock admits to having the result.
  if (enc == nullptr || !enc->encode(read_planes(*r), force, coded, predict_from)) {
    return refuse(session, NV_ENC_ERR_GENERIC, "encode");
  }
  // An IDR leaves no long-term reference behind; a marked picture takes its slot.
  if (coded.idr) session->ltr_pictures.fill(std::nullopt);
  o.ltr_mark = (session->hevc ? v.ltrMarkFrame : h.ltrMarkFrame) != 0;
  o.ltr_mark_idx = session->hevc ? v.ltrMarkFrameIdx : h.ltrMarkFrameIdx;
  // The index comes from the caller, so it is checked against the 32 slots before use. The number
  // stored is the encoder's own, the one it understands in predict_from.
  if (o.ltr_mark && o.ltr_mark_idx < session->ltr_pictures.size()) {
    session->ltr_pictures[o.ltr_mark_idx] = coded.number;
  }
  o.bytes = std::move(coded.bytes);
  // Scanned after the move, from the bytes the lock will hand out, so the offsets refer to that
  // buffer.
  o.slice_starts = slice_starts(o.bytes, session->hevc);
  // An intra picture that stands in for one predicted from a long-term reference is reported
  // as the P picture a real encoder makes of it.
  o.type = coded.idr ? NV_ENC_PIC_TYPE_IDR
           : (coded.intra && !from_ltr)
               ? NV_ENC_PIC_TYPE_I
               : (coded.reference ? NV_ENC_PIC_TYPE_P : NV_ENC_PIC_TYPE_NONREF_P);
  o.ltr_bitmap = from_ltr ? use_bitmap : 0;
  // The delay runs from the end of the encoding, on the steady clock, so a change of the system
  // time does not affect it.
  o.ready_at = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(scripted_at(s, "delay_ms", n, 0));
  // Replaces what an earlier picture left under this buffer, so polling starts from zero and the
  // buffer counts as unlocked.
  session->outputs[p->outputBitstream] = std::move(o);
  return NV_ENC_SUCCESS;
}

// Locks a buffer's picture. Waiting: until its scripted completion. doNotWait: LOCK_BUSY for
// the scripted number of polls and until completion; in sub-frame mode every further poll
// reveals one more slice (at most `report_slices`), the size covering the revealed slices.
NVENCSTATUS NVENCAPI lock_bitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st =
          enter(s, "nvEncLockBitstream",
                p != nullptr ? "wait=" + std::to_string(p->doNotWait == 0) : "", session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_LOCK_BITSTREAM_VER) return NV_ENC_ERR_INVALID_VERSION;
  auto it = session->outputs.find(p->outputBitstream);
  if (it == session->outputs.end() || !it->second.submitted) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "nothing submitted to this buffer");
  }
  Output& o = it->second;
  // A buffer stays locked until unlock_bitstream, even when the lock showed only part of the
  // slices; a poller has to unlock between polls.
  if (o.locked) return refuse(session, NV_ENC_ERR_INVALID_PARAM, "locked twice");
  const std::uint32_t total = static_cast<std::uint32_t>(o.slice_starts.size());
  std::uint32_t shown = total;
  if (p->doNotWait != 0) {
    const std::uint64_t busy = scripted_at(s, "busy_polls", o.picture, 0);
    // The count rises on each poll, also while the picture is still delayed. With `busy_polls 2`
    // the first two polls answer busy, and from the third on the completion time alone decides.
    if (o.polls++ < busy || std::chrono::steady_clock::now() < o.ready_at) {
      return NV_ENC_ERR_LOCK_BUSY;
    }
    if (session->sub_frame) {
      const std::uint32_t cap =
          static_cast<std::uint32_t>(scripted_at(s, "report_slices", o.picture, total));
      // With four slices and `report_slices 2`, successive polls show 1, 2 and 2 slices. Without
      // that line the cap is the total and a fourth poll shows them all.
      o.revealed = std::min({o.revealed + 1, total, cap});
      shown = o.revealed;
    }
  } else {
    // A waiting lock ignores `busy_polls` and `report_slices` and shows the complete picture, even
    // after polls that revealed part of it.
    std::this_thread::sleep_until(o.ready_at);
  }
  std::uint32_t size = static_cast<std::uint32_t>(o.bytes.size());
  // The visible data ends where the first hidden slice begins: with starts {0, 900, 1700} and one
  // slice shown, the size is 900.
  if (shown < total) size = o.slice_starts[shown];
  p->numSlices = shown;
  if (p->sliceOffsets != nullptr) {
    // A copy, so that the distortions below do not reach the stored starts and a later lock begins
    // from the true ones.
    std::vector<std::uint32_t> offsets(o.slice_starts.begin(), o.slice_starts.begin() + shown);
    const std::string bad = s.text("bad_offsets");
    // Three offsets are needed because the first, 0, stays in place: {0, 900, 1700} becomes {0,
    // 1700, 900}.
    if (bad == "decreasing" && offsets.size() >= 3) std::swap(offsets[1], offsets[2]);
    // Puts the last offset 100 bytes beyond the reported size, so it points outside the data.
    if (bad == "oversize" && !offsets.empty()) offsets.back() = size + 100;
    std::copy(offsets.begin(), offsets.end(), p->sliceOffsets);
    // The offsets have been copied by now; the contradiction is a count of 0 beside a size that
    // still covers the data.
    if (bad == "zero") p->numSlices = 0;
  }
  const bool null_data = s.number("null_bitstream", 0) != 0;
  // Points into the stored Output, so it holds until the next picture is submitted to this buffer
  // or the session is destroyed.
  p->bitstreamBufferPtr = null_data ? nullptr : o.bytes.data();
  p->bitstreamSizeInBytes = null_data || s.number("empty_bitstream", 0) != 0 ? 0 : size;
  p->pictureType = o.type;
  p->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  p->ltrFrame = o.ltr_mark ? 1 : 0;
  p->ltrFrameIdx = o.ltr_mark_idx;
  p->ltrFrameBitmap = o.ltr_bitmap;
  // Derived from the submission count, from 0, and not from the frameIdx the caller passed to
  // encode_picture.
  p->frameIdx = static_cast<std::uint32_t>(o.picture - 1);
  o.locked = true;
  // A second line for a lock that succeeded: `locked 2/4 type=0` means two of four slices were
  // shown.
  zv_emu::log_call("locked " + std::to_string(shown) + "/" + std::to_string(total) +
                   " type=" + std::to_string(static_cast<int>(o.type)));
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_bitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (session != nullptr) {
    auto it = session->outputs.find(buffer);
    // Done before the scripted status is asked, so even an unlock that is told to fail releases
    // the buffer and it can be locked again.
    if (it != session->outputs.end()) it->second.locked = false;
  }
  if (NVENCSTATUS st = enter(s, "nvEncUnlockBitstream", "", session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  // Uses the picture lookup with the unlock's number instead: `fail_unlock 2 8` fails the second
  // unlock with status 8, and `fail_unlock 8` fails them all. An unlock already refused through a
  // `status` line is not counted.
  if (const auto st = scripted_at(s, "fail_unlock", ++session->unlocks, 0); st != 0) {
    return refuse(session, static_cast<NVENCSTATUS>(st), "scripted unlock failure");
  }
  return session->outputs.count(buffer) != 0 ? NV_ENC_SUCCESS : NV_ENC_ERR_INVALID_PARAM;
}

NVENCSTATUS NVENCAPI reconfigure(void* encoder, NV_ENC_RECONFIGURE_PARAMS* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  std::string detail;
  if (p != nullptr && p->reInitEncodeParams.encodeConfig != nullptr) {
    const NV_ENC_RC_PARAMS& rc = p->reInitEncodeParams.encodeConfig->rcParams;
    detail = "avg=" + std::to_string(rc.averageBitRate) + " max=" + std::to_string(rc.maxBitRate) +
             " vbv=" + std::to_string(rc.vbvBufferSize) + "/" + std::to_string(rc.vbvInitialDelay) +
             " reset=" + std::to_string(p->resetEncoder) + " idr=" + std::to_string(p->forceIDR);
  }
  if (NVENCSTATUS st = enter(s, "nvEncReconfigureEncoder", detail, session); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (p == nullptr || p->reInitEncodeParams.encodeConfig == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (p->version != NV_ENC_RECONFIGURE_PARAMS_VER ||
      p->reInitEncodeParams.version != NV_ENC_INITIALIZE_PARAMS_VER) {
    return NV_ENC_ERR_INVALID_VERSION;
  }
  const NV_ENC_RC_PARAMS& rc = p->reInitEncodeParams.encodeConfig->rcParams;
  // Stored first, so that an encoder not made yet will start with the new rates; one that exists
  // is told directly below. Size and codec are not taken from the request.
  session->rc = {rc.averageBitRate, rc.maxBitRate, rc.vbvBufferSize};
  if (session->encoder != nullptr && !session->encoder->reconfigure(session->rc)) {
    return refuse(session, NV_ENC_ERR_INVALID_PARAM, "reconfiguration");
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI sequence_params(void* encoder, NV_ENC_INITIALIZE_PARAMS* init,
                                     NV_ENC_SEQUENCE_PARAM_PAYLOAD* p) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  if (NVENCSTATUS st = enter(s, "nvEncGetSequenceParamEx",
                             p != nullptr ? std::to_string(p->inBufferSize) : "", session);
      st != NV_ENC_SUCCESS) {
    return st;
  }
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  if (init == nullptr || p == nullptr || p->spsppsBuffer == nullptr ||
      p->outSPSPPSPayloadSize == nullptr || init->encodeConfig == nullptr) {
    return NV_ENC_ERR_INVALID_PTR;
  }
  if (p->version != NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER) return NV_ENC_ERR_INVALID_VERSION;
  // Makes the encoder if no picture has been submitted yet, so the headers come from the same
  // instance that will code the pictures.
  zv_emu::SoftEncoder* enc = encoder_of(*session);
  if (enc == nullptr) return refuse(session, NV_ENC_ERR_GENERIC, "encoder");
  const std::vector<std::uint8_t> h = enc->headers();
  // A buffer that is too small is refused before anything is written, and the payload size is left
  // untouched.
  if (h.size() > p->inBufferSize) return NV_ENC_ERR_INVALID_PARAM;
  std::memcpy(p->spsppsBuffer, h.data(), h.size());
  *p->outSPSPPSPayloadSize = static_cast<std::uint32_t>(h.size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroy_encoder(void* encoder) {
  const auto s = zv_emu::Script::read();
  Session* session = session_of(encoder);
  // Held back instead of returned, so that the clean-up runs first.
  const NVENCSTATUS st = enter(s, "nvEncDestroyEncoder",
                               session != nullptr ? std::to_string(session->id) : "?", session);
  if (session == nullptr) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
  // A scripted refusal is reported, but the session goes all the same, as a driver's would.
  if (!session->events.empty()) {
    // Written to the log so that a test can tell that the caller did not unregister what it had
    // registered. Bitstream buffers left over are freed without such a line.
    zv_emu::log_call("leaked events " + std::to_string(session->events.size()));
  }
  if (!session->registrations.empty()) {
    zv_emu::log_call("leaked registrations " + std::to_string(session->registrations.size()));
  }
  std::lock_guard lock(g_mutex);
  // The session owns its bitstream handles and registration records, so both go before it does.
  // The CUDA buffers behind the registrations are left to the caller.
  for (void* b : session->bitstreams) std::free(b);
  for (Registration* r : session->registrations) delete r;
  g_sessions.erase(session);
  delete session;
  return st;
}

const char* NVENCAPI last_error(void* encoder) {
  // The caller gets a bare pointer, so the text has to outlive this call. It stays valid until the
  // same thread asks again, even if the session is destroyed in between.
  static thread_local std::string text;
  const auto s = zv_emu::Script::read();
  zv_emu::log_call("nvEncGetLastErrorString");
  Session* session = session_of(encoder);
  // A scripted text wins over the session's own and is given even for an unknown handle. This call
  // does not go through enter, so `status` lines have no effect on it.
  if (s.find("last_error") != nullptr) {
    // Script::text joins the words with single spaces, so runs of spaces in a message have to be
    // written as `\x20`. The escapes are decoded after the joining.
    text = unescape(s.text("last_error"));
  } else if (session != nullptr) {
    text = session->last_error;
  } else {
    return nullptr;
  }
  return text.c_str();
}

}  // namespace

extern "C" {

// Answers without reading the script or writing to the log, so the version can be changed only by
// building another variant.
NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  if (version == nullptr) return NV_ENC_ERR_INVALID_PTR;
  *version = ZV_EMU_MAX_VERSION;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  const auto s = zv_emu::Script::read();
  if (NVENCSTATUS st = enter(s, "NvEncodeAPICreateInstance", "", nullptr); st != NV_ENC_SUCCESS) {
    return st;
  }
  if (list == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
  // From here the caller reaches the emulation through these pointers. Members of the list that
  // are not assigned keep whatever the caller's structure held.
  list->nvEncOpenEncodeSessionEx = open_session_ex;
  list->nvEncGetEncodeGUIDCount = guid_count;
  list->nvEncGetEncodeGUIDs = guids;
  list->nvEncGetEncodeCaps = encode_caps;
  list->nvEncGetEncodePresetConfigEx = preset_config_ex;
  list->nvEncInitializeEncoder = initialize;
  list->nvEncCreateBitstreamBuffer = create_bitstream;
  list->nvEncDestroyBitstreamBuffer = destroy_bitstream;
  list->nvEncEncodePicture = encode_picture;
  list->nvEncLockBitstream = lock_bitstream;
  list->nvEncUnlockBitstream = unlock_bitstream;
  list->nvEncRegisterAsyncEvent = register_event;
  list->nvEncUnregisterAsyncEvent = unregister_event;
  list->nvEncRegisterResource = register_resource;
  list->nvEncUnregisterResource = unregister_resource;
  list->nvEncMapInputResource = map_input;
  list->nvEncUnmapInputResource = unmap_input;
  list->nvEncReconfigureEncoder = reconfigure;
  list->nvEncGetSequenceParamEx = sequence_params;
  list->nvEncDestroyEncoder = destroy_encoder;
  list->nvEncGetLastErrorString = last_error;
#ifdef ZV_EMU_NULL_MEMBER
  // The macro's text is used as a member name. It comes after the assignments, which would
  // otherwise fill the member in again.
  list->ZV_EMU_NULL_MEMBER = nullptr;
#endif
  return NV_ENC_SUCCESS;
}

}  // extern "C"
