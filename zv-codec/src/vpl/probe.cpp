/*
 * Finds out what a VPL runtime accepts on one adapter and turns the findings into log text. For
 * each codec row a base 1080p configuration is sent to Query; if it passes, copies of it with one
 * aspect changed are tried for sizes, slices, reference frames and buffer size. LowPower and intra
 * refresh also go through a real Init and read-back, because Init may drop what was asked for. The
 * results are plain data, gathered first and formatted separately, so they outlive the runtime
 * session.
 */
#include "zv/codec/vpl/probe.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>

#include "zv/app/log.hpp"
#include "zv/codec_sys/vendor_status.hpp"

namespace zv::codec {

namespace cs = codec_sys;

namespace {

constexpr std::string_view kVplTarget = "zv_codec::vpl";

struct ProbeRowKind {
  mfxU32 codec;
  mfxU32 fourcc;
  mfxU16 profile;
  mfxU16 chroma;
  const char* name;
};

// The position in this table is the row's identity: results store the index, row_line looks the
// name up by it, and the summary line reads rows 0 and 2. Reordering or inserting entries changes
// what that summary reports.
constexpr std::array<ProbeRowKind, 4> kRows{{
    {MFX_CODEC_AVC, MFX_FOURCC_NV12, 100, MFX_CHROMAFORMAT_YUV420, "H.264 High 4:2:0"},
    {MFX_CODEC_HEVC, MFX_FOURCC_NV12, 1, MFX_CHROMAFORMAT_YUV420, "HEVC Main 4:2:0"},
    {MFX_CODEC_HEVC, MFX_FOURCC_AYUV, 4, MFX_CHROMAFORMAT_YUV444, "HEVC RExt 4:4:4"},
    {MFX_CODEC_AV1, MFX_FOURCC_NV12, 1, MFX_CHROMAFORMAT_YUV420, "AV1 Main 4:2:0"},
}};

// Sorted by growing area, so the first partially accelerated entry that row_line meets is also the
// smallest one.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 9> kSizes{{{1920, 1080},
                                                                         {1920, 1200},
                                                                         {2048, 1152},
                                                                         {2560, 1440},
                                                                         {3440, 1440},
                                                                         {3840, 2160},
                                                                         {4096, 2160},
                                                                         {5120, 2880},
                                                                         {7680, 4320}}};
constexpr std::array<std::uint16_t, 7> kSlices{1, 2, 3, 4, 5, 6, 8};
constexpr std::array<std::uint16_t, 2> kRefs{2, 4};
// Ascending, because the search stops at the first factor that is accepted and reports it as the
// minimum.
constexpr std::array<float, 9> kVbvFactors{1.0f,  1.25f, 1.5f,  1.75f, 2.0f,
                                           2.25f, 2.5f,  2.75f, 3.0f};
constexpr std::uint32_t kProbeKbps = 8000;
constexpr std::uint32_t kProbeFps = 60;

// Baseline for all the tests of a row. The coded height is 1088 because dimensions go in multiples
// of 16, while the crop keeps the visible 1080. System memory input means that no device handle or
// frame allocator has to be set up for a probe.
mfxVideoParam test_configuration(const ProbeRowKind& row) {
  mfxVideoParam p{};
  p.AsyncDepth = 1;
  p.mfx.BRCParamMultiplier = 1;
  mfxFrameInfo& fi = p.mfx.FrameInfo;
  fi.Width = 1920;
  fi.Height = 1088;
  fi.CropW = 1920;
  fi.CropH = 1080;
  fi.FrameRateExtN = kProbeFps;
  fi.FrameRateExtD = 1;
  fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  fi.FourCC = row.fourcc;
  fi.ChromaFormat = row.chroma;
  p.mfx.CodecId = row.codec;
  p.mfx.CodecProfile = row.profile;
  p.mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
  p.mfx.GopRefDist = 1;
  p.mfx.RateControlMethod = MFX_RATECONTROL_CBR;
  p.mfx.InitialDelayInKB = 20;
  p.mfx.BufferSizeInKB = 40;
  p.mfx.TargetKbps = kProbeKbps;
  p.mfx.MaxKbps = kProbeKbps;
  p.mfx.NumSlice = 1;
  p.mfx.NumRefFrame = 2;
  p.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  return p;
}

// Partial acceleration is deliberately not acceptance. AcceptedWithChanges is, so callers that
// need an exact value must compare the returned parameters themselves.
bool accepted(VplQueryVerdict v) {
  return v == VplQueryVerdict::Accepted || v == VplQueryVerdict::AcceptedWithChanges;
}

// One probe session: Queries, and at most one initialised encoder at a time.
class Prober {
 public:
  // Only a reference is kept, so the session must stay alive for as long as an encoder may be open
  // here.
  explicit Prober(const VplRuntimeSession& s) : s_(s) {}
  ~Prober() { close_encoder(); }

  struct Answer {
    VplQueryVerdict verdict;
    mfxStatus status;
    mfxVideoParam out;
  };
  // The runtime writes its corrections into out, which starts as a copy of the request; the
  // caller's structure is left as it was, so one base can serve many queries.
  Answer query(const mfxVideoParam& p) {
    mfxVideoParam in = p;
    mfxVideoParam out = p;
    const mfxStatus st = s_.api->MFXVideoENCODE_Query(s_.session, &in, &out);
    return {vpl_query_verdict(st), st, out};
  }
  // A session holds one encoder at a time, so the previous one is closed first. A positive status
  // still leaves an encoder open, hence the comparison with MFX_ERR_NONE and not a test for
  // equality.
  mfxStatus init(mfxVideoParam p) {
    close_encoder();
    const mfxStatus st = s_.api->MFXVideoENCODE_Init(s_.session, &p);
    open_ = st >= MFX_ERR_NONE;
    return st;
  }
  mfxStatus get_video_param(mfxVideoParam& p) {
    return s_.api->MFXVideoENCODE_GetVideoParam(s_.session, &p);
  }
  // Harmless to repeat: the flag makes a second call do nothing, including the one from the
  // destructor.
  void close_encoder() {
    if (open_) s_.api->MFXVideoENCODE_Close(s_.session);
    open_ = false;
  }

 private:
  const VplRuntimeSession& s_;
  bool open_ = false;
};

// Fills one result row. If the base configuration is not accepted, the remaining fields keep their
// defaults and no further tests run, since they all build on that base.
VplProbeRow probe_row(Prober& prober, std::size_t index, bool has_low_power) {
  const ProbeRowKind& kind = kRows[index];
  const mfxVideoParam base = test_configuration(kind);
  VplProbeRow row;
  row.row = index;
  const auto first = prober.query(base);
  row.first = first.verdict;
  row.first_status = first.status;
  if (!accepted(first.verdict)) return row;

  // LowPower.
  mfxVideoParam lp = base;
  lp.mfx.LowPower = MFX_CODINGOPTION_ON;
  const auto lq = prober.query(lp);
  row.low_power_status = lq.status;
  // Result codes: 0 means LowPower survived Init, 1 that the API version lacks the field, 2 that
  // Query refused or cleared it, 3 that Init succeeded but the read-back no longer shows it, and 4
  // that Init or the read-back failed, with the status stored beside it. Init runs only after
  // Query has left the option on.
  if (!has_low_power) {
    row.low_power = 1;
  } else if (lq.verdict == VplQueryVerdict::Partial || lq.status < MFX_ERR_NONE ||
             lq.out.mfx.LowPower != MFX_CODINGOPTION_ON) {
    row.low_power = 2;
  } else if (const mfxStatus st = prober.init(lp); st < MFX_ERR_NONE) {
    row.low_power = 4;
    row.low_power_status = st;
  } else {
    mfxVideoParam back{};
    const mfxStatus gst = prober.get_video_param(back);
    // Closed before the read-back status is looked at, so no branch below leaves the encoder open.
    prober.close_encoder();
    if (gst < MFX_ERR_NONE) {
      row.low_power = 4;
      row.low_power_status = gst;
    } else {
      row.low_power = back.mfx.LowPower == MFX_CODINGOPTION_ON ? 0 : 3;
    }
  }

  for (const auto& [w, h] : kSizes) {
    mfxVideoParam p = base;
    // Rounds up to a multiple of 16: 1080 gives 1095 / 16 = 68 and then 1088, while 1440 stays
    // 1440. The crop below carries the real size.
    p.mfx.FrameInfo.Width = static_cast<mfxU16>((w + 15) / 16 * 16);
    p.mfx.FrameInfo.Height = static_cast<mfxU16>((h + 15) / 16 * 16);
    p.mfx.FrameInfo.CropW = static_cast<mfxU16>(w);
    p.mfx.FrameInfo.CropH = static_cast<mfxU16>(h);
    const auto a = prober.query(p);
    row.sizes.push_back({w, h, a.verdict, a.status});
  }
  for (std::uint16_t n : kSlices) {
    mfxVideoParam p = base;
    p.mfx.NumSlice = n;
    const auto a = prober.query(p);
    // Stores the count the runtime answered with, which may differ from the one requested; an
    // empty value means the request was not accepted.
    row.slices.push_back(
        {n, accepted(a.verdict) ? std::optional(a.out.mfx.NumSlice) : std::nullopt});
  }
  for (std::uint16_t n : kRefs) {
    mfxVideoParam p = base;
    p.mfx.NumRefFrame = n;
    const auto a = prober.query(p);
    row.refs.push_back(
        {n, accepted(a.verdict) ? std::optional(a.out.mfx.NumRefFrame) : std::nullopt});
  }
  for (float f : kVbvFactors) {
    const double exact = std::round(static_cast<double>(f) * 10000.0) / 10000.0;
    // Kilobytes needed for f frames at the probe bitrate, rounded up. Factor 1.0 gives 8000 / 480
    // = 16.67 and so 17 KB; 1.5 gives exactly 25. The small subtraction stops floating-point noise
    // from lifting such an exact result to 26.
    const auto buffer = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(std::ceil(exact * kProbeKbps / (8.0 * kProbeFps) - 1e-9)), 1);
    // Smallest multiplier that lets both values fit 16-bit fields. With 8000 kbit/s it is 73534 /
    // 65535 = 1, and it would reach 2 once a value passed 65535.
    const std::uint32_t m =
        std::max<std::uint32_t>((std::max(buffer, kProbeKbps) + 65534) / 65535, 1);
    mfxVideoParam p = base;
    p.mfx.BRCParamMultiplier = static_cast<mfxU16>(m);
    p.mfx.BufferSizeInKB = static_cast<mfxU16>((buffer + m - 1) / m);
    p.mfx.InitialDelayInKB = static_cast<mfxU16>(p.mfx.BufferSizeInKB / 2);
    p.mfx.TargetKbps = p.mfx.MaxKbps = static_cast<mfxU16>(kProbeKbps / m);
    const auto a = prober.query(p);
    const std::uint32_t back = static_cast<std::uint32_t>(a.out.mfx.BufferSizeInKB) *
                               std::max<std::uint32_t>(a.out.mfx.BRCParamMultiplier, 1);
    // The returned size must equal the request. If 17 KB is asked for and the runtime raises it to
    // 20, the factor does not count and the next one is tried.
    if (accepted(a.verdict) && back == buffer) {
      row.vbv_found = true;
      row.vbv_factor = f;
      row.vbv_buffer_kb = buffer;
      break;
    }
  }
  // AV1 rows skip this test, so intra_refresh stays empty and row_line leaves the item out.
  if (kind.codec != MFX_CODEC_AV1) {
    mfxExtCodingOption2 ir{};
    ir.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
    ir.Header.BufferSz = sizeof(ir);
    ir.IntRefType = 1;
    ir.IntRefCycleSize = 60;
    // The parameters point at this local list and buffer, so both must live until Init has
    // returned.
    mfxExtBuffer* list[1] = {&ir.Header};
    mfxVideoParam p = base;
    p.ExtParam = list;
    p.NumExtParam = 1;
    if (const mfxStatus st = prober.init(p); st < MFX_ERR_NONE) {
      row.intra_refresh = 2;
      row.intra_refresh_status = st;
    } else {
      // A fresh zeroed buffer, separate from the request: IntRefType reads as nonzero only if the
      // runtime reports it. That gives 0 for kept and 1 for dropped; 2 stands for a failed Init or
      // read-back.
      mfxExtCodingOption2 got{};
      got.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
      got.Header.BufferSz = sizeof(got);
      mfxExtBuffer* glist[1] = {&got.Header};
      mfxVideoParam back{};
      back.ExtParam = glist;
      back.NumExtParam = 1;
      const mfxStatus gst = prober.get_video_param(back);
      prober.close_encoder();
      if (gst < MFX_ERR_NONE) {
        row.intra_refresh = 2;
        row.intra_refresh_status = gst;
      } else {
        row.intra_refresh = got.IntRefType == 0 ? 1 : 0;
      }
    }
  }
  return row;
}

// Gives text such as "4→4 5→4 8→нет": the requested count, then the returned one or a refusal.
std::string counts_text(const std::vector<VplProbeCount>& list) {
  std::vector<std::string> parts;
  for (const VplProbeCount& c : list) {
    parts.push_back(c.returned ? fmt::format("{}→{}", c.requested, *c.returned)
                               : fmt::format("{}→нет", c.requested));
  }
  return fmt::format("{}", fmt::join(parts, " "));
}

// Builds the one-line summary of a row. A row whose base was not accepted yields only its verdict,
// because the other fields were never filled.
std::string row_line(const VplProbeRow& row) {
  const char* name = kRows[row.row].name;
  std::vector<std::string> parts;
  parts.push_back(
      fmt::format("{} — {}", name, vpl_query_verdict_text(row.first, row.first_status)));
  if (!accepted(row.first)) return parts[0];

  const VplProbeSize* best = nullptr;
  const VplProbeSize* partial = nullptr;
  for (const VplProbeSize& s : row.sizes) {
    // Keeps the accepted size with the largest area, even if a smaller one was refused. With
    // 4096×2160 accepted and 5120×2880 partial, the text names the first as the maximum and the
    // second in brackets.
    if (accepted(s.verdict) &&
        (best == nullptr || static_cast<std::uint64_t>(s.width) * s.height >=
                                static_cast<std::uint64_t>(best->width) * best->height)) {
      best = &s;
    }
    if (s.verdict == VplQueryVerdict::Partial && partial == nullptr) partial = &s;
  }
  if (best == nullptr) {
    parts.emplace_back("размер: ни один из ряда не на GPU");
  } else if (partial != nullptr) {
    parts.push_back(fmt::format("макс. размер {}×{} ({}×{} — частичное ускорение)", best->width,
                                best->height, partial->width, partial->height));
  } else {
    parts.push_back(fmt::format("макс. размер {}×{}", best->width, best->height));
  }

  switch (row.low_power) {
    case 0:
      parts.emplace_back("LowPower есть");
      break;
    case 1:
      parts.emplace_back("LowPower нет (поле с API 1.15)");
      break;
    case 2:
      parts.emplace_back("LowPower нет (Query)");
      break;
    case 3:
      parts.emplace_back("LowPower нет (снят Init)");
      break;
    default:
      parts.push_back(fmt::format("LowPower: Init {}", cs::mfx_status_text(row.low_power_status)));
  }
  if (!row.slices.empty()) parts.push_back("слайсы при 1080p " + counts_text(row.slices));
  parts.push_back(row.vbv_found
                      ? fmt::format("VBV от {:.2f} кадра ({} КБ при {} Мбит/с {} к/с)",
                                    row.vbv_factor, row.vbv_buffer_kb, kProbeKbps / 1000, kProbeFps)
                      : std::string("VBV: ни одно значение 1–3 кадра не принято"));
  // Unset when the test was not run, which is different from a negative result.
  if (row.intra_refresh) {
    switch (*row.intra_refresh) {
      case 0:
        parts.emplace_back("intra refresh есть");
        break;
      case 1:
        parts.emplace_back("intra refresh снят Init");
        break;
      default:
        parts.push_back(
            fmt::format("intra refresh: Init {}", cs::mfx_status_text(row.intra_refresh_status)));
    }
  }
  parts.push_back("опорных кадров " + counts_text(row.refs));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Searches by the stored table index, not by position in the vector, and answers false if no such
// row was recorded.
bool row_accepted(const VplProbeResult& r, std::size_t index) {
  for (const VplProbeRow& row : r.rows) {
    if (row.row == index) return accepted(row.first);
  }
  return false;
}

}  // namespace

// Maps the runtime's numeric CodeName to a name. The platform line prints the number as well, so
// an unknown code can still be identified from the log.
std::string_view vpl_platform_name(std::uint32_t code) {
  switch (code) {
    case 1:
      return "Sandy Bridge";
    case 2:
      return "Ivy Bridge";
    case 3:
      return "Haswell";
    case 4:
      return "Bay Trail";
    case 5:
      return "Broadwell";
    case 6:
      return "Cherry Trail";
    case 7:
      return "Skylake";
    case 8:
      return "Apollo Lake";
    case 9:
      return "Kaby Lake";
    case 10:
      return "Gemini Lake";
    case 11:
      return "Coffee Lake";
    case 20:
      return "Cannon Lake";
    case 30:
      return "Ice Lake";
    case 32:
      return "Jasper Lake";
    case 33:
      return "Elkhart Lake";
    case 40:
      return "Tiger Lake";
    case 42:
      return "Rocket Lake";
    case 43:
      return "Alder Lake S";
    case 44:
      return "Alder Lake P";
    case 45:
      return "XeHP SDV";
    case 46:
      return "DG2 (Arc)";
    case 50:
      return "Keem Bay";
    case 51:
      return "Meteor Lake";
    case 52:
      return "Battlemage";
    case 53:
      return "Lunar Lake";
    case 54:
      return "Arrow Lake";
    case 55:
      return "Alder Lake N";
    default:
      return "неизвестная платформа";
  }
}

VplProbeResult vpl_probe_caps(const AdapterDesc& adapter) {
  const auto start = std::chrono::steady_clock::now();
  VplProbeResult r;
  r.adapter = adapter;
  VplRuntimeOpen open = vpl_open_runtime_session(adapter);
  // Taken before the session is checked, so a failed opening still explains what was looked for
  // and tried.
  r.notes = std::move(open.notes);
  r.attempts = std::move(open.attempts);
  if (open.session) {
    const VplRuntimeSession& s = *open.session;
    r.opened = true;
    // Copied out of the session because it is destroyed before the result is returned.
    r.path = s.path;
    r.kind = s.kind;
    r.source = s.source;
    r.method = s.method;
    r.version = s.version;
    r.impl = s.impl;
    r.platform = s.platform;
    r.exports = s.exports;
    // The LowPower field exists from API 1.15: 1.14 gives false, 1.15 and 2.0 give true. An
    // unknown version counts as too old.
    const bool low_power_field =
        s.version && (s.version->Major > 1 || (s.version->Major == 1 && s.version->Minor >= 15));
    Prober prober(s);
    for (std::size_t i = 0; i < kRows.size(); ++i) {
      r.rows.push_back(probe_row(prober, i, low_power_field));
    }
    // Must come before the reset: prober refers to the session and is destroyed only at the end of
    // this block. With the encoder already closed, its destructor makes no call on the session
    // that is gone.
    prober.close_encoder();
    open.session.reset();  // MFXClose
  }
  // Covers opening and closing the runtime as well as the tests, and is filled in when opening
  // failed too.
  r.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count());
  return r;
}

// Formats without touching the runtime. The adapter, search notes and attempts come first, so they
// are shown even when the runtime did not open and the list ends early.
std::vector<std::string> vpl_probe_lines(const VplProbeResult& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("vpl: адаптер {}", fmt_adapter_desc(r.adapter)));
  for (const std::string& n : r.notes) lines.push_back(fmt::format("vpl: поиск рантайма — {}", n));
  for (const std::string& a : r.attempts) lines.push_back(fmt::format("vpl: {}", a));
  if (!r.opened) {
    lines.emplace_back("vpl: рантайм Intel не открылся — бэкенд vpl на этой машине недоступен");
    return lines;
  }
  const std::string api =
      r.version ? fmt::format("{}.{}", r.version->Major, r.version->Minor) : std::string("?");
  const std::string impl = r.impl ? fmt::format("{:#x}", *r.impl) : std::string("?");
  const std::string platform =
      r.platform ? fmt::format("{} ({}, dev {:#06x})", vpl_platform_name(r.platform->CodeName),
                               r.platform->CodeName, r.platform->DeviceId)
                 : std::string("— (нет QueryPlatform)");
  lines.push_back(fmt::format(
      "vpl: рантайм {} ({}; найден: {}), открыт {}, API {}, impl {}, платформа {}; экспорты: {}",
      r.path, cs::vpl_runtime_file(r.kind), cs::vpl_source_label(r.source),
      cs::vpl_init_method_text(r.method), api, impl, platform, r.exports));
  for (const VplProbeRow& row : r.rows) lines.push_back("vpl: " + row_line(row));
  // Rows 0 and 2 are the H.264 and the HEVC 4:4:4 entries of kRows.
  lines.push_back(fmt::format("vpl: итог — H.264 на GPU {}, нативный 4:4:4 {}, проба {} мс",
                              row_accepted(r, 0) ? "есть" : "нет",
                              row_accepted(r, 2) ? "есть" : "нет", r.duration_ms));
  return lines;
}

void vpl_log_probe_result(const VplProbeResult& result) {
  for (const std::string& line : vpl_probe_lines(result)) ZV_INFO(kVplTarget, line);
}

}  // namespace zv::codec
