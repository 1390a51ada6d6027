#pragma once
// The real encoders behind the emulated NVENC runtime: libx264 for H.264 and libx265 for HEVC,
// 4:2:0 from NV12 or 4:4:4 from AYUV, set up from the initialisation record the
// runtime was given (size, frame rate, slices, rate control), with no picture reordering, an
// infinite GOP, SPS and PPS in front of every IDR and reconfiguration of the rate without IDR.
//
// A picture can be asked to be predicted from an earlier one (a long-term reference of the
// runtime's API). libx264 keeps the last 16 pictures as references when told to keep them
// (`kKeptReferences`), and predicts from the named one by leaving the pictures after it out of
// the reference list: a decoder that lost those pictures still holds the named one (its own
// list slides over the missing frame numbers as the encoder's slid over the pictures), so it
// decodes on from it. A picture asked of a reference no longer kept, and every such picture of
// libx265 (which cannot leave its newer references out), is an intra picture that is no IDR.
// Streams that keep references carry wider frame numbers (see `widen` below).
#include <algorithm>
#include <cstdint>  // before x264.h, which uses its types
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// clang-format off
#include <x264.h>
#include <x265.h>
// clang-format on

namespace zv_emu {

struct RateControl {
  std::uint32_t average = 0, peak = 0, vbv = 0;  // bits per second, bits
};

struct CodedPicture {
  std::vector<std::uint8_t> bytes;
  bool idr = false;
  bool intra = false;
  bool reference = true;
  std::uint64_t number = 0;     // of the encoder's pictures, from 0
  bool from_reference = false;  // predicted from the earlier picture it was asked for
};

// The pictures an encoder that predicts from long-term references keeps (the most H.264
// allows).
inline constexpr std::uint32_t kKeptReferences = 16;

// Planes the runtime read from the registered buffer: Y, then U and V (4:2:0 or 4:4:4).
struct Planes {
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t width = 0, height = 0;
  bool yuv444 = false;
};

class SoftEncoder {
 public:
  virtual ~SoftEncoder() = default;
  // `force_idr`: an IDR picture; `predict_from`: the number of an earlier picture this one is
  // predicted from (see above).
  virtual bool encode(const Planes& in, bool force_idr, CodedPicture& out,
                      std::optional<std::uint64_t> predict_from = std::nullopt) = 0;
  virtual bool reconfigure(const RateControl& rc) = 0;
  // Parameter sets of the stream (VPS for HEVC, SPS, PPS), Annex-B.
  virtual std::vector<std::uint8_t> headers() = 0;
};

inline int kbps(std::uint32_t bps) {
  return static_cast<int>((bps + 999) / 1000);
}

// H.264 streams whose frame numbers are 8 bits wider than libx264 writes them. Keeping 16
// references, libx264 gives frame_num 5 bits, so it wraps every 32 pictures; libavcodec fills a
// gap in the frame numbers without carrying the wrap into its picture order, so after a gap
// across the wrap it drops the next picture as out of order, which is the picture predicted
// from a long-term reference after a loss. With 13 bits a wrap comes every 8192 pictures.
// The SPS field is rewritten; each slice header gets the 8 higher bits in front of its
// frame_num, which moves the rest of the slice by whole bytes (its CABAC alignment stays).
namespace widen {

inline constexpr unsigned kExtraBits = 8;

// The NAL unit's payload without emulation-prevention bytes, and back.
inline std::vector<std::uint8_t> rbsp_of(const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0 && out.size() >= 2 &&
        out[out.size() - 1] == 0 && out[out.size() - 2] == 0) {
      continue;
    }
    out.push_back(p[i]);
  }
  return out;
}
inline void append_escaped(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& rbsp) {
  int zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (zeros > 0) out.push_back(3);  // a payload ending in a CABAC zero word
}

struct Bits {
  const std::vector<std::uint8_t>& b;
  std::size_t pos = 0;
  bool failed = false;
  unsigned bit() {
    if (pos / 8 >= b.size()) return failed = true, 0;
    const unsigned v = (b[pos / 8] >> (7 - pos % 8)) & 1;
    ++pos;
    return v;
  }
  std::uint32_t u(unsigned n) {
    std::uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (bit() == 0 && !failed) {
      if (++zeros > 31) return failed = true, 0;
    }
    return (std::uint32_t{1} << zeros) - 1 + u(zeros);
  }
};

struct Writer {
  std::vector<std::uint8_t> b;
  std::size_t pos = 0;
  void bit(unsigned v) {
    if (pos % 8 == 0) b.push_back(0);
    if (v != 0) b.back() |= static_cast<std::uint8_t>(0x80 >> (pos % 8));
    ++pos;
  }
  void u(std::uint32_t v, unsigned n) {
    while (n-- > 0) bit(v >> n & 1);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    u(0, len);
    u(static_cast<std::uint32_t>(x), len + 1);
  }
};

// The SPS with log2_max_frame_num 8 more, and that value as it was; none for an SPS this does
// not rewrite (scaling matrices, a field too wide already).
inline std::optional<unsigned> widen_sps(std::vector<std::uint8_t>& rbsp) {
  Bits r{rbsp, 8};  // past the NAL header
  const std::uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  r.ue();   // seq_parameter_set_id
  static constexpr std::uint32_t kHigh[] = {100, 110, 122, 244, 44,  83, 86,
                                            118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    if (r.ue() == 3) r.bit();               // chroma_format_idc, separate_colour_plane_flag
    r.ue();                                 // bit_depth_luma_minus8
    r.ue();                                 // bit_depth_chroma_minus8
    r.bit();                                // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) return std::nullopt;  // scaling matrices: not written here
  }
  const std::size_t at = r.pos;
  const std::uint32_t minus4 = r.ue();
  const std::size_t after = r.pos;
  if (r.failed || minus4 + 4 + kExtraBits > 16) return std::nullopt;
  // The stop bit: the last bit set.
  std::size_t stop = rbsp.size() * 8;
  while (stop > after && ((rbsp[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1) == 0) --stop;
  if (stop <= after) return std::nullopt;
  --stop;
  Writer w;
  Bits copy{rbsp, 0};
  while (copy.pos < at) w.bit(copy.bit());
  w.ue(minus4 + kExtraBits);
  copy.pos = after;
  while (copy.pos < stop) w.bit(copy.bit());
  w.bit(1);
  while (w.pos % 8 != 0) w.bit(0);
  rbsp = std::move(w.b);
  return minus4 + 4;
}

// The slice with `high` (kExtraBits bits) in front of its frame_num.
inline bool widen_slice(std::vector<std::uint8_t>& rbsp, std::uint32_t high) {
  Bits r{rbsp, 8};  // past the NAL header
  r.ue();           // first_mb_in_slice
  r.ue();           // slice_type
  r.ue();           // pic_parameter_set_id
  if (r.failed) return false;
  const std::size_t q = r.pos / 8, s = r.pos % 8;
  const auto add = static_cast<std::uint8_t>(high);
  std::vector<std::uint8_t> out(rbsp.begin(), rbsp.begin() + static_cast<std::ptrdiff_t>(q));
  const std::uint8_t keep_high = s == 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - s));
  out.push_back(static_cast<std::uint8_t>((rbsp[q] & keep_high) | (add >> s)));
  out.push_back(static_cast<std::uint8_t>(((add << (8 - s)) & 0xFF) | (rbsp[q] & ~keep_high)));
  out.insert(out.end(), rbsp.begin() + static_cast<std::ptrdiff_t>(q) + 1, rbsp.end());
  rbsp = std::move(out);
  return true;
}

// Each NAL unit of an Annex-B run: its start (past the start code) and end.
inline std::vector<std::pair<std::size_t, std::size_t>> nal_units(
    const std::vector<std::uint8_t>& b) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (!out.empty()) {
        std::size_t end = i;
        while (end > out.back().first && b[end - 1] == 0) --end;
        out.back().second = end;
      }
      out.emplace_back(i + 3, b.size());
      i += 3;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace widen

class X264 final : public SoftEncoder {
 public:
  // `kept`: how many pictures it keeps as references (1, or kKeptReferences for a session
  // that predicts from long-term references).
  static std::unique_ptr<SoftEncoder> create(std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                             std::uint32_t slices, bool yuv444,
                                             const RateControl& rc, std::uint32_t kept = 1) {
    auto e = std::unique_ptr<X264>(new X264);
    e->kept_ = kept == 0 ? 1 : kept;
    x264_param_t& p = e->param_;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
    p.i_width = static_cast<int>(w);
    p.i_height = static_cast<int>(h);
    p.i_csp = yuv444 ? X264_CSP_I444 : X264_CSP_I420;
    p.i_fps_num = fps == 0 ? 60 : fps;
    p.i_fps_den = 1;
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_slice_count = static_cast<int>(slices);
    p.i_bframe = 0;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    // A forced intra picture stays one (no IDR): key frames are asked for as such.
    p.i_keyint_min = 1 << 29;
    p.i_scenecut_threshold = 0;
    // Motion is searched in one reference; the others are kept to be predicted from.
    p.i_frame_reference = 1;
    if (e->kept_ > 1) p.i_dpb_size = static_cast<int>(e->kept_);
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_NONE;
    p.b_cabac = 1;  // the High profiles
    p.analyse.b_transform_8x8 = 1;
    // Constant quality held under the average rate by the VBV: a rate change takes effect
    // at once on reconfiguration (the average of ABR would not follow it).
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 16;
    e->apply(rc);
    if (x264_param_apply_profile(&p, yuv444 ? "high444" : "high") < 0) return nullptr;
    e->enc_ = x264_encoder_open(&p);
    if (e->enc_ == nullptr) return nullptr;
    return e;
  }
  ~X264() override {
    if (enc_ != nullptr) x264_encoder_close(enc_);
  }
  bool encode(const Planes& in, bool force_idr, CodedPicture& out,
              std::optional<std::uint64_t> predict_from = std::nullopt) override {
    // The previous picture is the one predicted from anyway; an older one still kept (and no
    // older than the last IDR) by leaving the pictures after it out; any other: intra.
    bool from_reference = false, force_intra = false;
    if (predict_from && !force_idr) {
      if (*predict_from < pts_ && *predict_from + 1 == pts_) {
        from_reference = true;
      } else if (*predict_from < pts_ && *predict_from >= last_idr_ &&
                 pts_ - *predict_from <= kept_ && !left_out(*predict_from) &&
                 x264_encoder_invalidate_reference(
                     enc_, static_cast<std::int64_t>(*predict_from) + 1) == 0) {
        left_out_.emplace_back(*predict_from + 1, pts_ - 1);
        from_reference = true;
      } else {
        force_intra = true;
      }
    }
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = param_.i_csp;
    pic.img.i_plane = 3;
    const int cw = in.yuv444 ? param_.i_width : param_.i_width / 2;
    pic.img.plane[0] = const_cast<std::uint8_t*>(in.y.data());
    pic.img.plane[1] = const_cast<std::uint8_t*>(in.u.data());
    pic.img.plane[2] = const_cast<std::uint8_t*>(in.v.data());
    pic.img.i_stride[0] = param_.i_width;
    pic.img.i_stride[1] = pic.img.i_stride[2] = cw;
    out.number = pts_;
    pic.i_pts = static_cast<std::int64_t>(pts_++);
    pic.i_type = force_idr        ? X264_TYPE_IDR
                 : force_intra    ? X264_TYPE_I
                 : from_reference ? X264_TYPE_P
                                  : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t done;
    const int size = x264_encoder_encode(enc_, &nals, &count, &pic, &done);
    if (size < 0) return false;
    out.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    out.idr = done.b_keyframe != 0 && done.i_type == X264_TYPE_IDR;
    out.intra = IS_X264_TYPE_I(done.i_type);
    out.reference = true;
    out.from_reference = from_reference && !out.intra;
    if (out.idr) last_idr_ = out.number;
    if (kept_ > 1 && !widened(out.bytes, out.idr)) return false;
    return true;
  }
  bool reconfigure(const RateControl& rc) override {
    apply(rc);
    return x264_encoder_reconfig(enc_, &param_) == 0;
  }
  std::vector<std::uint8_t> headers() override {
    x264_nal_t* nals = nullptr;
    int count = 0;
    std::vector<std::uint8_t> out;
    if (x264_encoder_headers(enc_, &nals, &count) < 0) return out;
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
        out.insert(out.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
      }
    }
    if (kept_ > 1 && !widened(out, false)) out.clear();
    return out;
  }

 private:
  X264() = default;
  void apply(const RateControl& rc) {
    param_.rc.i_vbv_max_bitrate = kbps(rc.average);
    param_.rc.i_vbv_buffer_size = kbps(rc.vbv);
  }
  // Rewrites an Annex-B run with frame numbers kExtraBits wider (see widen above): its SPS,
  // and its slices with the higher bits of the picture's frame number, which continues the
  // one of the picture before (an IDR starts again from 0). False when the run is not as
  // libx264 writes it.
  bool widened(std::vector<std::uint8_t>& bytes, bool idr) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes.size() + 64);
    bool numbered = false;
    for (const auto& [begin, end] : widen::nal_units(bytes)) {
      auto rbsp = widen::rbsp_of(bytes.data() + begin, end - begin);
      if (rbsp.empty()) return false;
      const unsigned type = rbsp[0] & 0x1F;
      if (type == 7) {
        const auto bits = widen::widen_sps(rbsp);
        if (!bits) return false;
        frame_num_bits_ = *bits;
      } else if (type == 1 || type == 5) {
        widen::Bits r{rbsp, 8};
        r.ue();
        r.ue();
        r.ue();
        const std::uint32_t low = r.u(frame_num_bits_);
        if (r.failed || frame_num_bits_ == 0) return false;
        if (!numbered) {
          // The same number in every slice of the picture.
          const std::uint32_t wrap = std::uint32_t{1} << frame_num_bits_;
          std::uint32_t next = idr ? 0 : (frame_num_ & ~(wrap - 1)) | low;
          if (!idr && next < frame_num_) next += wrap;
          frame_num_ = next & ((wrap << widen::kExtraBits) - 1);
          numbered = true;
        }
        if (!widen::widen_slice(rbsp, frame_num_ >> frame_num_bits_)) return false;
      }
      out.insert(out.end(), {0, 0, 0, 1});
      widen::append_escaped(out, rbsp);
    }
    bytes = std::move(out);
    return true;
  }
  // Whether a picture was left out of the references by an earlier prediction from an older
  // one (libx264 never predicts from it again). Ranges that have slid out of the kept
  // pictures are let go.
  bool left_out(std::uint64_t picture) {
    std::erase_if(left_out_, [&](const auto& r) { return r.second + kept_ < pts_; });
    for (const auto& [first, last] : left_out_) {
      if (picture >= first && picture <= last) return true;
    }
    return false;
  }
  x264_param_t param_{};
  x264_t* enc_ = nullptr;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> left_out_;  // first, last
  std::uint64_t pts_ = 0;
  std::uint64_t last_idr_ = 0;
  std::uint32_t kept_ = 1;
  unsigned frame_num_bits_ = 0;  // as libx264 writes it; 0 until its SPS was read
  std::uint32_t frame_num_ = 0;  // of the last picture, widened
};

class X265 final : public SoftEncoder {
 public:
  static std::unique_ptr<SoftEncoder> create(std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                             std::uint32_t slices, bool yuv444,
                                             const RateControl& rc, int log2_poc_lsb = 8) {
    auto e = std::unique_ptr<X265>(new X265);
    e->param_ = x265_param_alloc();
    x265_param* p = e->param_;
    if (p == nullptr || x265_param_default_preset(p, "ultrafast", "zerolatency") < 0) {
      return nullptr;
    }
    p->sourceWidth = static_cast<int>(w);
    p->sourceHeight = static_cast<int>(h);
    p->internalCsp = yuv444 ? X265_CSP_I444 : X265_CSP_I420;
    p->fpsNum = fps == 0 ? 60 : fps;
    p->fpsDenom = 1;
    p->bframes = 0;
    p->keyframeMax = 1 << 30;
    p->keyframeMin = 1 << 29;  // as for x264: a forced intra picture is no IRAP
    p->scenecutThreshold = 0;
    p->bRepeatHeaders = 1;
    p->bAnnexB = 1;
    p->bEmitInfoSEI = 0;
    p->maxSlices = slices;
    p->log2MaxPocLsb = log2_poc_lsb;
    p->logLevel = X265_LOG_NONE;
    p->frameNumThreads = 1;
    p->lookaheadSlices = 0;
    x265_param_parse(p, "pools", "1");
    p->lookaheadDepth = 0;
    p->rc.rateControlMode = X265_RC_ABR;
    e->apply(rc);
    if (x265_param_apply_profile(p, yuv444 ? "main444-8" : "main") < 0) return nullptr;
    e->enc_ = x265_encoder_open(p);
    if (e->enc_ == nullptr) return nullptr;
    return e;
  }
  ~X265() override {
    if (enc_ != nullptr) x265_encoder_close(enc_);
    if (param_ != nullptr) x265_param_free(param_);
    // The library's process-wide tables go with the last encoder.
    --open_count();
  }
  bool encode(const Planes& in, bool force_idr, CodedPicture& out,
              std::optional<std::uint64_t> predict_from = std::nullopt) override {
    // Only the previous picture can be predicted from; an older one is replaced by intra.
    const bool from_previous = predict_from && *predict_from < static_cast<std::uint64_t>(pts_) &&
                               *predict_from + 1 == static_cast<std::uint64_t>(pts_);
    const bool force_intra = predict_from && !from_previous;
    x265_picture pic;
    x265_picture_init(param_, &pic);
    pic.planes[0] = const_cast<std::uint8_t*>(in.y.data());
    pic.planes[1] = const_cast<std::uint8_t*>(in.u.data());
    pic.planes[2] = const_cast<std::uint8_t*>(in.v.data());
    pic.stride[0] = param_->sourceWidth;
    pic.stride[1] = pic.stride[2] = in.yuv444 ? param_->sourceWidth : param_->sourceWidth / 2;
    out.number = static_cast<std::uint64_t>(pts_);
    pic.pts = pts_++;
    pic.sliceType = force_idr ? X265_TYPE_IDR : force_intra ? X265_TYPE_I : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture done;
    x265_picture_init(param_, &done);
    if (x265_encoder_encode(enc_, &nals, &count, &pic, &done) < 0) return false;
    if (count == 0 && x265_encoder_encode(enc_, &nals, &count, nullptr, &done) < 0) return false;
    out.bytes.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      out.bytes.insert(out.bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    out.idr = done.sliceType == X265_TYPE_IDR;
    out.intra = IS_X265_TYPE_I(done.sliceType);
    out.reference = true;
    out.from_reference = from_previous && !out.intra;
    return count > 0;
  }
  bool reconfigure(const RateControl& rc) override {
    apply(rc);
    return x265_encoder_reconfig(enc_, param_) == 0;
  }
  std::vector<std::uint8_t> headers() override {
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> out;
    if (x265_encoder_headers(enc_, &nals, &count) < 0) return out;
    // One of each: the list can hold the sets more than once.
    std::uint64_t seen = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << (nals[i].type & 63);
      if ((nals[i].type == NAL_UNIT_VPS || nals[i].type == NAL_UNIT_SPS ||
           nals[i].type == NAL_UNIT_PPS) &&
          (seen & bit) == 0) {
        seen |= bit;
        out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
      }
    }
    return out;
  }

 private:
  X265() { ++open_count(); }
  static int& open_count() {
    static int n = 0;
    return n;
  }
  void apply(const RateControl& rc) {
    param_->rc.bitrate = kbps(rc.average);
    param_->rc.vbvMaxBitrate = kbps(rc.peak);
    param_->rc.vbvBufferSize = kbps(rc.vbv);
  }
  x265_param* param_ = nullptr;
  x265_encoder* enc_ = nullptr;
  std::int64_t pts_ = 0;
};

}  // namespace zv_emu
