#include "zv/codec/bitstream.hpp"

#include <algorithm>

namespace zv::codec {

namespace {

struct StartCode {
  std::size_t begin = 0;  // first byte of the start code
  std::size_t len = 0;    // 3 or 4
};

// Every start code of the run; a 00 before 00 00 01 makes it a four-byte one.
void scan_start_codes(ByteView run, std::vector<StartCode>& out) {
  const std::size_t n = run.size();
  std::size_t p = 0;
  while (p + 2 < n) {
    if (run[p] == 0 && run[p + 1] == 0 && run[p + 2] == 1) {
      if (p > 0 && run[p - 1] == 0) {
        out.push_back({p - 1, 4});
      } else {
        out.push_back({p, 3});
      }
      p += 3;
    } else {
      ++p;
    }
  }
}

NalSpan classify(std::uint8_t b, VideoCodec codec) {
  NalSpan s;
  switch (codec) {
    case VideoCodec::H264:
      s.nal_type = b & 0x1F;
      s.is_vcl = s.nal_type == 1 || s.nal_type == 5;
      s.is_key = s.nal_type == 5;
      break;
    case VideoCodec::Hevc:
      s.nal_type = (b >> 1) & 0x3F;
      s.is_vcl = s.nal_type < 32;
      s.is_key = s.nal_type >= 16 && s.nal_type <= 21;
      break;
    case VideoCodec::Av1:
    case VideoCodec::Passthrough:
      break;
  }
  return s;
}

}  // namespace

std::vector<NalSpan> split_nal_units(ByteView run, VideoCodec codec) {
  std::vector<StartCode> codes;
  codes.reserve(8);
  scan_start_codes(run, codes);
  std::vector<NalSpan> out;
  out.reserve(8);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t payload = codes[i].begin + codes[i].len;
    if (payload >= run.size()) continue;  // a start code at the very end opens nothing
    NalSpan s = classify(run[payload], codec);
    s.start = codes[i].begin;
    s.end = i + 1 < codes.size() ? codes[i + 1].begin : run.size();
    out.push_back(s);
  }
  return out;
}

std::vector<SliceSpan> split_slices(ByteView run, VideoCodec codec) {
  std::vector<SliceSpan> out;
  std::optional<std::size_t> pending;
  for (const NalSpan& u : split_nal_units(run, codec)) {
    if (u.is_vcl) {
      out.push_back({pending.value_or(u.start), u.end, u.is_key});
      pending.reset();
    } else if (!out.empty()) {
      out.back().end = u.end;
    } else if (!pending) {
      pending = u.start;
    }
  }
  if (out.empty() && !run.empty()) out.push_back({0, run.size(), false});
  return out;
}

std::vector<HevcNal> split_hevc_nals(ByteView run) {
  std::vector<StartCode> codes;
  codes.reserve(8);
  scan_start_codes(run, codes);
  std::vector<HevcNal> out;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // The payload begins after the unit's three-byte start code.
    const std::size_t begin = codes[i].begin + codes[i].len;
    const std::size_t end = i + 1 < codes.size() ? codes[i + 1].begin : run.size();
    if (end < begin || end - begin < 2) continue;
    out.push_back(
        {static_cast<std::uint8_t>((run[begin] >> 1) & 0x3F), run.subspan(begin, end - begin)});
  }
  return out;
}

std::vector<std::uint8_t> normalize_hevc_parameter_sets(ByteView run) {
  auto units = split_hevc_nals(run);
  if (units.empty()) return {};
  auto cls = [](const HevcNal& u) {
    return u.nal_type == 32 ? 0 : u.nal_type == 33 ? 1 : u.nal_type == 34 ? 2 : 3;
  };
  std::stable_sort(units.begin(), units.end(),
                   [&](const HevcNal& a, const HevcNal& b) { return cls(a) < cls(b); });
  std::vector<std::uint8_t> out;
  out.reserve(run.size() + 4);
  for (const HevcNal& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.payload.begin(), u.payload.end());
  }
  return out;
}

bool RbspReader::enter_byte() {
  if (byte_ < bytes_.size() && zeros_ >= 2 && bytes_[byte_] == 0x03) {
    ++byte_;  // emulation prevention: dropped whatever follows
    zeros_ = 0;
  }
  if (byte_ >= bytes_.size()) return false;
  current_ = bytes_[byte_++];
  zeros_ = current_ == 0 ? zeros_ + 1 : 0;
  bit_ = 0;
  return true;
}

std::optional<bool> RbspReader::bit() {
  if (bit_ == 8 && !enter_byte()) return std::nullopt;
  const bool b = (current_ >> (7 - bit_)) & 1;
  ++bit_;
  return b;
}

std::optional<std::uint32_t> RbspReader::bits(unsigned n) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    auto b = bit();
    if (!b) return std::nullopt;
    v = (v << 1) | (*b ? 1u : 0u);
  }
  return v;
}

bool RbspReader::skip(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (!bit()) return false;
  }
  return true;
}

std::optional<std::uint32_t> RbspReader::ue() {
  unsigned zeros = 0;
  for (;;) {
    auto b = bit();
    if (!b) return std::nullopt;
    if (*b) break;
    if (++zeros == 32) return std::nullopt;
  }
  auto x = bits(zeros);
  if (!x) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *x);
}

std::optional<unsigned> parse_sps(ByteView run) {
  const auto units = split_hevc_nals(run);
  auto sps =
      std::find_if(units.begin(), units.end(), [](const HevcNal& u) { return u.nal_type == 33; });
  if (sps == units.end()) return std::nullopt;
  RbspReader r(sps->payload.subspan(2));
  if (!r.skip(4)) return std::nullopt;  // sps_video_parameter_set_id
  auto m = r.bits(3);                   // sps_max_sub_layers_minus1
  if (!m || !r.skip(1)) return std::nullopt;
  // profile_tier_level
  if (!r.skip(88) || !r.skip(8)) return std::nullopt;
  bool profile_present[8] = {}, level_present[8] = {};
  for (unsigned i = 0; i < *m; ++i) {
    auto p = r.bit();
    auto l = r.bit();
    if (!p || !l) return std::nullopt;
    profile_present[i] = *p;
    level_present[i] = *l;
  }
  if (*m > 0 && !r.skip(2 * (8 - *m))) return std::nullopt;
  for (unsigned i = 0; i < *m; ++i) {
    if (profile_present[i] && !r.skip(88)) return std::nullopt;
    if (level_present[i] && !r.skip(8)) return std::nullopt;
  }
  if (!r.ue()) return std::nullopt;  // sps_seq_parameter_set_id
  auto chroma = r.ue();
  if (!chroma) return std::nullopt;
  if (*chroma == 3 && !r.skip(1)) return std::nullopt;
  if (!r.ue() || !r.ue()) return std::nullopt;  // picture width and height
  auto window = r.bit();
  if (!window) return std::nullopt;
  if (*window) {
    for (int i = 0; i < 4; ++i) {
      if (!r.ue()) return std::nullopt;
    }
  }
  if (!r.ue() || !r.ue()) return std::nullopt;  // bit depths
  auto lsb_minus4 = r.ue();
  if (!lsb_minus4 || *lsb_minus4 > 12) return std::nullopt;
  return *lsb_minus4 + 4;
}

std::uint32_t ltr_max_gap(std::optional<unsigned> log2_max_poc_lsb) {
  const unsigned n = log2_max_poc_lsb.value_or(4);
  if (n <= 4) return 7;
  if (n >= 16) return 32767;
  return (std::uint32_t{1} << (n - 1)) - 1;
}

}  // namespace zv::codec
