/*
 * Turns compressed H.264 or HEVC frames into tightly packed 8-bit 4:2:0 pictures through
 * libavcodec, and measures or converts such pictures. A decoder is opened once, then each decode
 * call pushes in one packet and expects one picture back at once. The codec context keeps
 * reference pictures between calls, so frames must go in stream order, and restart() drops them
 * before an unrelated sequence. The PSNR and RGB helpers work from a Picture's sizes and planes
 * alone and need no decoder.
 */
#include "zv/probe/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace zv::probe {

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The source rows lie stride bytes apart, which may be more than w because of padding, so rows are
// copied one by one and the output has none. The row offset is computed in a signed type, so a
// negative stride also works.
void copy_plane(std::vector<std::uint8_t>& out, const std::uint8_t* src, int stride,
                std::uint32_t w, std::uint32_t h) {
  out.resize(static_cast<std::size_t>(w) * h);  // nothing to do when the size is the same
  for (std::uint32_t r = 0; r < h; ++r)
    std::copy_n(src + static_cast<std::ptrdiff_t>(r) * stride, w, out.data() + std::size_t{r} * w);
}

}  // namespace

// Owns the three libav objects. Each free function accepts a null pointer, so a State that was
// only partly filled in create() is still released correctly on an early return.
struct VideoDecoder::State {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

// State is a complete type only in this source file, so the moves and the destructor, which must
// be able to delete it, are defined here. A moved-from decoder holds no State and may only be
// destroyed or assigned to.
VideoDecoder::VideoDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
VideoDecoder::VideoDecoder(VideoDecoder&&) noexcept = default;
VideoDecoder& VideoDecoder::operator=(VideoDecoder&&) noexcept = default;
VideoDecoder::~VideoDecoder() = default;

// The log level set here is global to the process, so it also silences other users of libavcodec.
std::expected<VideoDecoder, DecodeError> VideoDecoder::create(DecodedCodec which) {
  // The library's own messages would interleave with the viewer's lines: errors come back
  // as values instead.
  av_log_set_level(AV_LOG_QUIET);
  const bool hevc = which == DecodedCodec::Hevc;
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec)
    return std::unexpected(
        DecodeError{hevc ? "libavcodec без декодера HEVC" : "libavcodec без декодера H.264"});
  auto s = std::make_unique<State>();
  s->ctx = avcodec_alloc_context3(codec);
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (!s->ctx || !s->packet || !s->frame) return std::unexpected(DecodeError{"нет памяти"});
  // One picture out for every frame in: no frame threads, no reordering delay.
  s->ctx->thread_count = 1;
  s->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  s->ctx->flags2 |= AV_CODEC_FLAG2_FAST;
  if (int r = avcodec_open2(s->ctx, codec, nullptr); r < 0)
    return std::unexpected(DecodeError{fmt::format("avcodec_open2 вернул {}", av_text(r))});
  return VideoDecoder(std::move(s));
}

// Drops the buffered data and reference pictures but keeps the codec open. The next frame should
// be one that decodes without earlier ones.
void VideoDecoder::restart() {
  avcodec_flush_buffers(s_->ctx);
}

std::expected<Picture, DecodeError> VideoDecoder::decode(std::span<const std::uint8_t> bytes) {
  Picture p;
  if (auto r = decode_into(bytes, p); !r) return std::unexpected(std::move(r.error()));
  return p;
}

// All checks come before the first write to p, so a rejected frame leaves the caller's picture as
// it was. Passing the same Picture again reuses its plane buffers when the size has not changed.
std::expected<void, DecodeError> VideoDecoder::decode_into(std::span<const std::uint8_t> bytes,
                                                           Picture& p) {
  if (bytes.empty()) return std::unexpected(DecodeError{"пустой кадр"});
  // The library allocates the zeroed padding after the payload that its bitstream readers need, so
  // the bytes are copied in rather than wrapped.
  if (int r = av_new_packet(s_->packet, static_cast<int>(bytes.size())); r < 0)
    return std::unexpected(DecodeError{fmt::format("av_new_packet вернул {}", av_text(r))});
  std::copy(bytes.begin(), bytes.end(), s_->packet->data);
  int r = avcodec_send_packet(s_->ctx, s_->packet);
  // The decoder holds its own reference to the data if it needs it; releasing ours before looking
  // at r covers the failure path too.
  av_packet_unref(s_->packet);
  if (r < 0)
    return std::unexpected(DecodeError{fmt::format("avcodec_send_packet вернул {}", av_text(r))});
  r = avcodec_receive_frame(s_->ctx, s_->frame);
  if (r == AVERROR(EAGAIN)) return std::unexpected(DecodeError{"кадр не дал картинки"});
  if (r < 0)
    return std::unexpected(DecodeError{fmt::format("avcodec_receive_frame вернул {}", av_text(r))});
  const AVFrame* f = s_->frame;
  // The decoder may hide a missing reference by concealment and still return a picture, so success
  // alone is not enough. The frame is released on each exit from here on.
  if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT)) {
    av_frame_unref(s_->frame);
    return std::unexpected(DecodeError{"картинка повреждена (нет опорного кадра)"});
  }
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
    const std::string text = fmt::format("формат {} не 4:2:0", name ? name : "?");
    av_frame_unref(s_->frame);
    return std::unexpected(DecodeError{text});
  }
  p.width = static_cast<std::uint32_t>(f->width);
  p.height = static_cast<std::uint32_t>(f->height);
  // Chroma is rounded up so that an odd last column or row still has a sample: 5x3 luma gives 3x2
  // chroma.
  const std::uint32_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
  copy_plane(p.y, f->data[0], f->linesize[0], p.width, p.height);
  copy_plane(p.u, f->data[1], f->linesize[1], cw, ch);
  copy_plane(p.v, f->data[2], f->linesize[2], cw, ch);
  av_frame_unref(s_->frame);
  return {};
}

// Pools the squared error of all three planes, so luma weighs more simply by having more samples.
// Sizes that differ, or empty pictures, give NaN; identical pictures give infinity, which also
// avoids dividing by zero. If every sample is off by 1, the mean error is 1 and the result is
// 10*log10(65025), about 48.13 dB.
double picture_psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.y.size() != b.y.size() ||
      a.u.size() != b.u.size() || a.v.size() != b.v.size())
    return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  std::size_t n = 0;
  const auto add = [&](const std::vector<std::uint8_t>& x, const std::vector<std::uint8_t>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
      sum += d * d;
    }
    n += x.size();
  };
  add(a.y, b.y);
  add(a.u, b.u);
  add(a.v, b.v);
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  if (sum == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

// Uses the BT.709 limited-range matrix, where luma 16 is black and 235 is white: with neutral
// chroma, 235 gives 1.164*219 = 254.9, rounded to 255. The output is packed R, G, B, three bytes
// per pixel with no row padding.
std::vector<std::uint8_t> picture_rgb(const Picture& p) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(p.width) * p.height * 3);
  const std::uint32_t cw = (p.width + 1) / 2;
  // Samples outside the nominal range overshoot, for example luma 255 gives about 278, and would
  // wrap in a byte without the clamp.
  const auto clamp = [](double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  for (std::uint32_t r = 0; r < p.height; ++r) {
    for (std::uint32_t c = 0; c < p.width; ++c) {
      const double y = 1.164 * (p.y[std::size_t{r} * p.width + c] - 16.0);
      // Each 2x2 block of pixels shares one chroma sample, without interpolation; cw must round up
      // exactly as in decode_into or the rows would shift.
      const std::size_t ci = std::size_t{r / 2} * cw + c / 2;
      const double u = p.u[ci] - 128.0, v = p.v[ci] - 128.0;
      std::uint8_t* o = &rgb[(std::size_t{r} * p.width + c) * 3];
      o[0] = clamp(y + 1.793 * v);
      o[1] = clamp(y - 0.213 * u - 0.533 * v);
      o[2] = clamp(y + 2.112 * u);
    }
  }
  return rgb;
}

}  // namespace zv::probe
