/*
 * Receives Opus audio datagrams, decodes them to measure the sound and, if a path was given,
 * stores the packets unchanged in an Ogg file. Impl::take() checks the header, decodes, updates
 * the counters and queues the packet for the file, which runs one packet behind. finish() closes
 * the file and works out frequency and level from the left-channel samples kept so far.
 */
#include "zv/probe/audio.hpp"

#include <fmt/format.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zv::probe {

namespace {

// Byte 0 is the fixed first byte and byte 1 the flags; a sequence number sits at 4 and a time
// stamp at 8, both little-endian, and the Opus payload follows.
constexpr std::size_t kHeader = 12;
constexpr std::uint8_t kFirstByte = 0x14;
constexpr int kRate = 48000;
constexpr int kMaxFrame = 5760;  // 120 ms at 48 kHz
// Decoded sound kept for the figures: at most 10 minutes of mono.
constexpr std::size_t kKeepSamples = std::size_t{kRate} * 600;

std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
void put_u16(std::vector<unsigned char>& b, std::uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void put_u32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

// Owns the decoder and the open file. Either may be absent, since create() can fail halfway and
// leave cleanup to the destructor.
struct AudioReceiver::Impl {
  AudioOptions options;
  OpusDecoder* decoder = nullptr;
  std::FILE* file = nullptr;
  ogg_stream_state ogg{};
  bool ogg_open = false;
  std::int64_t granule = 0;
  std::int64_t packet_no = 0;
  std::vector<unsigned char> held;  // the newest audio packet, not yet in the stream
  std::int64_t held_granule = 0;
  bool have_held = false;
  std::optional<std::uint32_t> last_seq;
  AudioFigures f;
  // Interleaved stereo, with room for the longest frame: 5760 samples for each of 2 channels.
  std::vector<float> pcm = std::vector<float>(static_cast<std::size_t>(kMaxFrame) * 2);
  std::vector<float> sound;  // left channel of the sound frames (keepalives left out)

  ~Impl() {
    close_file();
    if (decoder) opus_decoder_destroy(decoder);
  }

  // Without flush only pages that libogg considers full are written; with it the unfinished page
  // goes out too.
  void write_pages(bool flush) {
    ogg_page page;
    while (flush ? ogg_stream_flush(&ogg, &page) : ogg_stream_pageout(&ogg, &page)) {
      std::fwrite(page.header, 1, static_cast<std::size_t>(page.header_len), file);
      std::fwrite(page.body, 1, static_cast<std::size_t>(page.body_len), file);
    }
  }
  // Used for the two header packets, whose granule position must be 0. libogg copies the data in,
  // so the local buffer may go when this returns.
  void put_packet(std::vector<unsigned char> bytes, bool bos, bool eos) {
    ogg_packet p{};
    p.packet = bytes.data();
    p.bytes = static_cast<long>(bytes.size());
    p.b_o_s = bos ? 1 : 0;
    p.e_o_s = eos ? 1 : 0;
    p.granulepos = bos || packet_no == 1 ? 0 : granule;
    p.packetno = packet_no++;
    ogg_stream_packetin(&ogg, &p);
  }
  // The Ogg mapping of Opus wants the identification header alone on the first page and audio to
  // start on a fresh page after the tags, hence a flush after each header.
  bool open_file(const std::filesystem::path& path) {
    file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    ogg_stream_init(&ogg, 0x7A76);
    ogg_open = true;
    std::vector<unsigned char> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    put_u16(head, 120);  // pre-skip: the encoder's look-ahead in its low-delay mode
    put_u32(head, kRate);
    put_u16(head, 0);   // output gain
    head.push_back(0);  // mapping family 0: mono or stereo
    put_packet(std::move(head), true, false);
    write_pages(true);
    std::vector<unsigned char> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    const std::string_view vendor = "zv-probe-viewer";
    put_u32(tags, static_cast<std::uint32_t>(vendor.size()));
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    // No user comments follow the vendor string.
    put_u32(tags, 0);
    put_packet(std::move(tags), false, false);
    write_pages(true);
    return true;
  }
  void submit_held(bool eos) {
    if (!have_held) return;
    ogg_packet p{};
    p.packet = held.data();
    p.bytes = static_cast<long>(held.size());
    p.e_o_s = eos ? 1 : 0;
    p.granulepos = held_granule;
    p.packetno = packet_no++;
    ogg_stream_packetin(&ogg, &p);
    have_held = false;
    write_pages(false);
  }
  // The held packet goes in first, marked as the stream's end, and its page is flushed before the
  // stream state is cleared. A second call does nothing, so finish() and the destructor may both
  // come here.
  void close_file() {
    if (!file) return;
    submit_held(true);
    write_pages(true);
    ogg_stream_clear(&ogg);
    ogg_open = false;
    std::fclose(file);
    file = nullptr;
  }

  void take(std::span<const std::uint8_t> d, std::uint64_t now_ns) {
    if (d.size() < kHeader) {
      ++f.short_;
      return;
    }
    if (d[0] != kFirstByte) {
      ++f.bad_header;
      return;
    }
    const std::uint8_t flags = d[1];
    const std::uint32_t seq = u32(d.data() + 4);
    const std::uint32_t stamp = u32(d.data() + 8);
    const auto payload = d.subspan(kHeader);
    // Returns samples per channel, or a negative error code.
    const int n = opus_decode_float(
        decoder, payload.data(), static_cast<opus_int32>(payload.size()), pcm.data(), kMaxFrame, 0);
    // last_seq is left alone here, so a packet that does not decode also shows up in gaps when the
    // next good one comes.
    if (n <= 0) {
      ++f.bad_packet;
      return;
    }
    // After 41, a packet numbered 45 adds 3. The first packet has nothing to compare with.
    if (last_seq && seq != *last_seq + 1) f.gaps += static_cast<std::uint32_t>(seq - *last_seq - 1);
    last_seq = seq;
    ++f.frames;
    if (flags & 0x20) ++f.keepalive;
    if (flags & 0x10) ++f.discont;
    // Keepalives would distort the measured level and frequency. The limit is tested once per
    // frame, so the last frame kept may run past it.
    if (!(flags & 0x20) && sound.size() < kKeepSamples)
      for (int i = 0; i < n; ++i) sound.push_back(pcm[static_cast<std::size_t>(i) * 2]);
    if (options.per_frame)
      options.per_frame(fmt::format("звук-кадр: flags=0x{:02x} seq={} stamp_us={} bytes={} t_ms={}",
                                    flags, seq, stamp, payload.size(), now_ns / 1'000'000));
    if (file) {
      // Each packet goes in when the next one comes, so the last can carry the stream's end.
      submit_held(false);
      // The position counts samples up to the end of this packet: three packets of 480 give 480,
      // 960 and 1440.
      granule += n;
      held.assign(payload.begin(), payload.end());
      held_granule = granule;
      have_held = true;
    }
  }
};

// On failure returns null with the reason in error; what was already opened is released by Impl's
// destructor.
std::unique_ptr<AudioReceiver> AudioReceiver::create(AudioOptions options, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  int code = 0;
  impl->decoder = opus_decoder_create(kRate, 2, &code);
  if (!impl->decoder || code != OPUS_OK) {
    error = fmt::format("декодер Opus не создан: {}", opus_strerror(code));
    return nullptr;
  }
  if (impl->options.ogg && !impl->open_file(*impl->options.ogg)) {
    error = fmt::format("файл {} не открыт: {}", impl->options.ogg->string(), std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<AudioReceiver>(new AudioReceiver(std::move(impl)));
}

AudioReceiver::AudioReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioReceiver::~AudioReceiver() = default;

void AudioReceiver::take_datagram(std::span<const std::uint8_t> datagram, std::uint64_t now_ns) {
  impl_->take(datagram, now_ns);
}

AudioFigures AudioReceiver::finish() {
  impl_->close_file();
  AudioFigures f = impl_->f;
  // The first 100 ms carry the decoder's and resampler's start.
  std::span<const float> s(impl_->sound);
  // Skips 4800 samples; a recording no longer than that is measured whole.
  if (s.size() > kRate / 10) s = s.subspan(kRate / 10);
  f.freq_hz = tone_frequency(s, kRate);
  f.level_dbfs = rms_dbfs(s);
  return f;
}

std::string AudioReceiver::summary_line(const AudioFigures& f) {
  return fmt::format(
      "звук: frames={} gaps={} keepalive={} discont={} bad={} freq_hz={:.1f} level_dbfs={:.2f}",
      f.frames, f.gaps, f.keepalive, f.discont, f.short_ + f.bad_header + f.bad_packet, f.freq_hz,
      f.level_dbfs);
}

// Counts upward zero crossings and divides by the time between the first and the last. Ten periods
// between positions 10.5 and 490.5 at 48000 Hz give 10 * 48000 / 480 = 1000 Hz. Fewer than two
// crossings give 0.
double tone_frequency(std::span<const float> mono, double rate) {
  std::optional<double> first;
  double last = 0;
  std::uint64_t crossings = 0;
  for (std::size_t i = 1; i < mono.size(); ++i) {
    const float a = mono[i - 1], b = mono[i];
    if (a < 0.0f && b >= 0.0f) {
      // Places the crossing between the two samples by a straight line: -0.25 then 0.75 puts it a
      // quarter of a sample after the first. b - a is above zero here, as a is negative and b is
      // not.
      const double at = static_cast<double>(i - 1) + static_cast<double>(-a) / (b - a);
      if (!first) {
        first = at;
      } else {
        ++crossings;
        last = at;
      }
    }
  }
  if (!first || crossings == 0 || last <= *first) return 0;
  return static_cast<double>(crossings) * rate / (last - *first);
}

// Relative to an amplitude of 1.0: a constant 0.5 gives about -6.02. Empty or silent input gives
// -200, as the logarithm of zero has no finite value.
double rms_dbfs(std::span<const float> mono) {
  if (mono.empty()) return -200;
  double sum = 0;
  for (const float v : mono) sum += static_cast<double>(v) * v;
  const double rms = std::sqrt(sum / static_cast<double>(mono.size()));
  return rms > 0 ? 20.0 * std::log10(rms) : -200;
}

}  // namespace zv::probe
