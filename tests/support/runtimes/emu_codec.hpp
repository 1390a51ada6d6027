#pragma once
// The real encoders behind the emulated NVENC runtime: libx264 for H.264 and libx265 for HEVC,
// 4:2:0 from NV12 or 4:4:4 from AYUV, set up from the initialisation record the
// runtime was given (size, frame rate, slices, rate control), with no picture reordering, an
// infinite GOP, SPS and PPS in front of every IDR and reconfiguration of the rate without IDR.
#include <cstdint>  // before x264.h, which uses its types
#include <cstring>
#include <memory>
#include <string>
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
};

// Planes the runtime read from the registered buffer: Y, then U and V (4:2:0 or 4:4:4).
struct Planes {
  std::vector<std::uint8_t> y, u, v;
  std::uint32_t width = 0, height = 0;
  bool yuv444 = false;
};

class SoftEncoder {
 public:
  virtual ~SoftEncoder() = default;
  // `force_idr`: an IDR picture; `force_intra`: an intra picture that is no IDR (what the
  // runtimes make of a picture predicted from a long-term reference: with one reference frame
  // the pictures after it refer to it alone, so a decoder that lost the pictures between
  // decodes on from it; real encoders predict it from the reference instead).
  virtual bool encode(const Planes& in, bool force_idr, CodedPicture& out,
                      bool force_intra = false) = 0;
  virtual bool reconfigure(const RateControl& rc) = 0;
  // Parameter sets of the stream (VPS for HEVC, SPS, PPS), Annex-B.
  virtual std::vector<std::uint8_t> headers() = 0;
};

inline int kbps(std::uint32_t bps) {
  return static_cast<int>((bps + 999) / 1000);
}

class X264 final : public SoftEncoder {
 public:
  static std::unique_ptr<SoftEncoder> create(std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                                             std::uint32_t slices, bool yuv444,
                                             const RateControl& rc) {
    auto e = std::unique_ptr<X264>(new X264);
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
              bool force_intra = false) override {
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
    pic.i_pts = pts_++;
    pic.i_type = force_idr ? X264_TYPE_IDR : force_intra ? X264_TYPE_I : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t done;
    const int size = x264_encoder_encode(enc_, &nals, &count, &pic, &done);
    if (size < 0) return false;
    out.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    out.idr = done.b_keyframe != 0 && done.i_type == X264_TYPE_IDR;
    out.intra = IS_X264_TYPE_I(done.i_type);
    out.reference = true;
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
    return out;
  }

 private:
  X264() = default;
  void apply(const RateControl& rc) {
    param_.rc.i_vbv_max_bitrate = kbps(rc.average);
    param_.rc.i_vbv_buffer_size = kbps(rc.vbv);
  }
  x264_param_t param_{};
  x264_t* enc_ = nullptr;
  std::int64_t pts_ = 0;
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
              bool force_intra = false) override {
    x265_picture pic;
    x265_picture_init(param_, &pic);
    pic.planes[0] = const_cast<std::uint8_t*>(in.y.data());
    pic.planes[1] = const_cast<std::uint8_t*>(in.u.data());
    pic.planes[2] = const_cast<std::uint8_t*>(in.v.data());
    pic.stride[0] = param_->sourceWidth;
    pic.stride[1] = pic.stride[2] = in.yuv444 ? param_->sourceWidth : param_->sourceWidth / 2;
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
