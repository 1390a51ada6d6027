#pragma once
// Cutting an Annex-B byte run into NAL units and slices, putting HEVC parameter sets into
// order, and reading an HEVC sequence parameter set far enough to learn the length of the
// picture order count's low bits. Pure functions over byte views; spans are offsets into the
// run, never copies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zv/codec/types.hpp"

namespace zv::codec {

using ByteView = std::span<const std::uint8_t>;

struct NalSpan {
  std::size_t start = 0;  // the unit's start code (its first 00 byte)
  std::size_t end = 0;    // the next start code, or the end of the run
  std::uint8_t nal_type = 0;
  bool is_vcl = false;  // carries a coded slice
  bool is_key = false;  // slice of an IDR (H.264) or IRAP (HEVC) picture
  bool operator==(const NalSpan&) const = default;
};

struct SliceSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  bool keyframe = false;
  bool operator==(const SliceSpan&) const = default;
};

struct HevcNal {
  std::uint8_t nal_type = 0;
  ByteView payload;  // after the start code up to the next one, NAL header included
};

std::vector<NalSpan> split_nal_units(ByteView run, VideoCodec codec);
// Non-VCL units before the first slice travel at the front of slice 0, those after a slice at
// its end; a run without slices is one slice (none when empty).
std::vector<SliceSpan> split_slices(ByteView run, VideoCodec codec);
std::vector<HevcNal> split_hevc_nals(ByteView run);
// VPS, SPS, PPS, then every other unit, each behind 00 00 00 01 (input order kept per class).
std::vector<std::uint8_t> normalize_hevc_parameter_sets(ByteView run);

// A bit reader over one NAL payload that drops emulation-prevention bytes (00 00 03) on the fly.
class RbspReader {
 public:
  explicit RbspReader(ByteView payload) : bytes_(payload) {}
  std::optional<bool> bit();
  std::optional<std::uint32_t> bits(unsigned n);  // n <= 32
  bool skip(unsigned n);
  std::optional<std::uint32_t> ue();

 private:
  bool enter_byte();
  ByteView bytes_;
  std::size_t byte_ = 0;  // index of the next byte to enter
  unsigned bit_ = 8;      // bits of `current_` already read
  std::uint8_t current_ = 0;
  unsigned zeros_ = 0;  // consecutive 00 bytes entered
};

// log2_max_pic_order_cnt_lsb (4..16) of the first HEVC SPS in the run.
std::optional<unsigned> parse_sps(ByteView run);
// Greatest usable distance to a long-term reference for that length (4 when unknown).
std::uint32_t ltr_max_gap(std::optional<unsigned> log2_max_poc_lsb);

}  // namespace zv::codec
