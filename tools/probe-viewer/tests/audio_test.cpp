// The probe viewer's audio reader: bad datagrams are counted, sequence gaps and flags are
// seen, the decoded tone is measured, and the Ogg Opus file has its two header packets and
// granule positions.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include "zv/probe/audio.hpp"
#include "zv/testing/shared.hpp"

namespace zv::probe {
namespace {

// One 10 ms Opus packet per call of a 1 kHz tone at amplitude 0.5.
struct ToneEncoder {
  // Owned by this struct: the constructor makes it and the destructor frees it, so an instance
  // must not be copied.
  OpusEncoder* enc = nullptr;
  // Samples per channel made so far. It runs on across calls, so each packet takes up the sine
  // where the last one ended.
  std::size_t at = 0;
  ToneEncoder() {
    int err = 0;
    enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
  }
  ~ToneEncoder() { opus_encoder_destroy(enc); }
  std::vector<std::uint8_t> packet() {
    // 480 samples for each of two channels, interleaved; both channels get the same value.
    std::vector<float> pcm(960);
    for (std::size_t i = 0; i < 480; ++i, ++at)
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<float>(
          0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(at) / 48000.0));
    std::vector<std::uint8_t> out(1000);
    // The encoder returns the packet's length in bytes, and the buffer is cut to it so that no
    // unused tail is sent as Opus data.
    out.resize(static_cast<std::size_t>(opus_encode_float(enc, pcm.data(), 480, out.data(), 1000)));
    return out;
  }
};

std::vector<std::uint8_t> datagram(std::uint8_t flags, std::uint32_t seq,
                                   const std::vector<std::uint8_t>& opus) {
  // Twelve bytes go before the Opus data: 0x14, the flags, two zeros, the sequence number with its
  // low byte first, and four zeros. Sequence 0x01020304 is sent as 04 03 02 01.
  std::vector<std::uint8_t> d{0x14, flags, 0, 0};
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  for (int i = 0; i < 4; ++i) d.push_back(0);
  d.insert(d.end(), opus.begin(), opus.end());
  return d;
}

TEST(ProbeAudio, CountsFramesGapsFlagsAndBadDatagrams) {
  std::string error;
  auto r = AudioReceiver::create({}, error);
  ASSERT_TRUE(r) << error;
  ToneEncoder tone;
  std::uint32_t seq = 0;
  for (int i = 0; i < 150; ++i) {
    // Numbers 0 to 49 are followed by 53, so one hole must count as three gaps.
    if (i == 50) seq += 3;  // three lost
    r->take_datagram(datagram(i == 0 ? 0x10 : 0, seq++, tone.packet()), 0);
  }
  // This one carries a tone packet as well, so it is a frame too: 150 + 1 = 151.
  r->take_datagram(datagram(0x20, seq++, tone.packet()), 0);
  // Bad ones, none of them a frame.
  const std::vector<std::uint8_t> short_one{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Eleven bytes, one fewer than datagram() puts before the Opus data.
  r->take_datagram(short_one, 0);
  // From here on seq stays put: the bad datagrams use the number that would come next, and the
  // gaps must stay at 3.
  auto wrong = datagram(0, seq, tone.packet());
  wrong[0] = 0x13;
  r->take_datagram(wrong, 0);
  // A code-3 packet whose frame count is 0: libopus refuses it.
  r->take_datagram(datagram(0, seq, {0xFB, 0x00}), 0);
  const AudioFigures f = r->finish();
  EXPECT_EQ(f.frames, 151u);
  EXPECT_EQ(f.gaps, 3u);
  EXPECT_EQ(f.discont, 1u);
  EXPECT_EQ(f.keepalive, 1u);
  EXPECT_EQ(f.short_, 1u);
  EXPECT_EQ(f.bad_header, 1u);
  EXPECT_EQ(f.bad_packet, 1u);
  EXPECT_NEAR(f.freq_hz, 1000.0, 0.5);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, which is about -9.03 dBFS.
  EXPECT_NEAR(f.level_dbfs, 20 * std::log10(0.5 / std::sqrt(2.0)), 0.5);
  const std::string line = AudioReceiver::summary_line(f);
  // rfind from position 0 matches only at the start of the line. The measured values after
  // freq_hz= are left out, and bad=3 is the sum of the short, bad-header and bad-packet counts.
  EXPECT_EQ(line.rfind("звук: frames=151 gaps=3 keepalive=1 discont=1 bad=3 freq_hz=", 0), 0u)
      << line;
}

TEST(ProbeAudio, WritesAnOggOpusStream) {
  zv::testing::TempDir dir;
  const auto path = dir.path() / "a.opus";
  std::string error;
  auto r = AudioReceiver::create({.ogg = path}, error);
  ASSERT_TRUE(r) << error;
  ToneEncoder tone;
  for (std::uint32_t i = 0; i < 100; ++i) r->take_datagram(datagram(0, i, tone.packet()), 0);
  (void)r->finish();

  // Read after finish() but with the receiver still alive, so finish() itself must have put
  // everything on disk, the end-of-stream mark included.
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // The memory belongs to libogg, which learns how much was filled from ogg_sync_wrote. The whole
  // file goes in at once, so the loop below never refills it.
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buf);
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  ogg_stream_state os;
  bool init = false;
  ogg_page page;
  std::vector<std::vector<unsigned char>> packets;
  std::int64_t last_granule = -1;
  bool eos = false;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    if (!init) {
      // A stream state takes pages of one serial number only, and that number is first known from
      // the first page.
      ogg_stream_init(&os, ogg_page_serialno(&page));
      init = true;
    }
    ogg_stream_pagein(&os, &page);
    // A page on which no packet ends has granule position -1, which must not replace the last real
    // one.
    if (ogg_page_granulepos(&page) >= 0) last_granule = ogg_page_granulepos(&page);
    eos = eos || ogg_page_eos(&page);
    ogg_packet p;
    while (ogg_stream_packetout(&os, &p) == 1) packets.emplace_back(p.packet, p.packet + p.bytes);
  }
  ASSERT_TRUE(init);
  // Two header packets and the 100 audio packets.
  ASSERT_EQ(packets.size(), 102u);
  EXPECT_EQ(std::string(packets[0].begin(), packets[0].begin() + 8), "OpusHead");
  EXPECT_EQ(packets[0][9], 2);  // channels
  EXPECT_EQ(std::string(packets[1].begin(), packets[1].begin() + 8), "OpusTags");
  // Opus granules count samples at 48 kHz per channel: 100 packets of 480 make 48000, one second.
  EXPECT_EQ(last_granule, 100 * 480);
  EXPECT_TRUE(eos);
  ogg_stream_clear(&os);
  ogg_sync_clear(&sync);
}

}  // namespace
}  // namespace zv::probe
