// CcFeedback value layout: a 16-byte header (flags, block count, reserved, report time, rtt,
// jitter; little-endian) and blocks of {2 unread bytes, count u16, base_seq u32,
// ref_time_us u32} followed by u16 status entries padded to a multiple of 4 bytes. An entry
// has bit 15 set when received, the ECN codepoint in bits 14-13 and the arrival offset after
// the reference time in 1/1024 s in bits 12-0 (0x1FFF: no offset).

#include <algorithm>
#include <limits>

#include "zv/ccsim/ccsim.hpp"

namespace zv::ccsim {

namespace {

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return std::numeric_limits<std::uint64_t>::max() - a < b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<std::uint8_t> encode_cc_feedback(std::uint32_t first_seq, std::span<const MonoNs> arrivals,
                                             std::span<const std::uint8_t> ecn, std::uint32_t rtt_us,
                                             std::uint32_t jitter_us, MonoNs session_epoch, bool ecn_valid) {
    struct Block {
        std::uint32_t base_seq = 0;
        std::uint32_t ref_us = 0;
        std::vector<std::uint16_t> entries;
    };
    std::vector<Block> blocks;
    MonoNs ref_ns = 0;
    bool have_ref = false;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const MonoNs a = arrivals[i];
        const bool received = a != 0;
        std::uint16_t entry = 0;
        if (received) {
            const MonoNs rel = a - session_epoch;
            bool need_block = blocks.empty() || !have_ref || rel < ref_ns ||
                              (rel - ref_ns) * 1024 / 1'000'000'000 >= 0x1FFF || blocks.back().entries.size() >= 0xFFFF;
            if (need_block) {
                blocks.push_back({first_seq + static_cast<std::uint32_t>(i), 0, {}});
                ref_ns = rel / 1000 * 1000;
                blocks.back().ref_us = static_cast<std::uint32_t>(rel / 1000);
                have_ref = true;
            }
            const std::uint64_t off = (rel - ref_ns) * 1024 / 1'000'000'000;
            entry = static_cast<std::uint16_t>(0x8000 | ((ecn.empty() ? 0 : (ecn[i] & 3)) << 13) | off);
        } else if (blocks.empty()) {
            blocks.push_back({first_seq + static_cast<std::uint32_t>(i), 0, {}});
        }
        blocks.back().entries.push_back(entry);
    }
    std::vector<std::uint8_t> out;
    out.push_back(ecn_valid ? 0x01 : 0x00);
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(blocks.size(), 255)));
    put16(out, 0);
    put32(out, 0);
    put32(out, rtt_us);
    put32(out, jitter_us);
    for (std::size_t b = 0; b < blocks.size() && b < 255; ++b) {
        const auto& bl = blocks[b];
        put16(out, 0);
        put16(out, static_cast<std::uint16_t>(bl.entries.size()));
        put32(out, bl.base_seq);
        put32(out, bl.ref_us);
        for (auto e : bl.entries) put16(out, e);
        if (bl.entries.size() % 2) put16(out, 0);
    }
    return out;
}

transport::cc::FeedbackReport decode_cc_feedback(std::span<const std::uint8_t> value, MonoNs B, std::uint64_t N) {
    transport::cc::FeedbackReport r;
    if (value.size() < 16) return r;
    const std::uint8_t flags = value[0];
    const std::uint8_t block_cnt = value[1];
    r.rtt = std::chrono::microseconds(get32(&value[8]));
    r.jitter = std::chrono::microseconds(get32(&value[12]));
    r.path_reset = (flags & 0x04) != 0;
    std::size_t pos = 16;
    for (int b = 0; b < block_cnt; ++b) {
        if (value.size() - pos < 12) break;
        const std::uint16_t n = get16(&value[pos + 2]);
        const std::uint32_t base = get32(&value[pos + 4]);
        const std::uint32_t ref_us = get32(&value[pos + 8]);
        const std::size_t body = 4 * ((static_cast<std::size_t>(n) + 1) / 2);
        if (value.size() - pos - 12 < body) break;
        const std::int64_t diff = static_cast<std::int32_t>(ref_us - static_cast<std::uint32_t>(N));
        std::uint64_t R;
        if (diff < 0) R = static_cast<std::uint64_t>(-diff) > N ? 0 : N - static_cast<std::uint64_t>(-diff);
        else R = sat_add(N, static_cast<std::uint64_t>(diff));
        const std::uint64_t Rns = sat_add(B, R > std::numeric_limits<std::uint64_t>::max() / 1000
                                                 ? std::numeric_limits<std::uint64_t>::max()
                                                 : R * 1000);
        for (std::uint16_t j = 0; j < n; ++j) {
            const std::uint16_t e = get16(&value[pos + 12 + 2 * j]);
            const std::uint32_t seq = base + j;
            if (!(e & 0x8000)) {
                r.lost.push_back(seq);
                continue;
            }
            const std::uint16_t off = e & 0x1FFF;
            const MonoNs arrival = off == 0x1FFF ? Rns : sat_add(Rns, static_cast<std::uint64_t>(off) * 1'000'000'000 / 1024);
            r.received.push_back({seq, arrival});
            if (flags & 0x01) {
                switch ((e >> 13) & 3) {
                    case 1: ++r.ect1; break;
                    case 2: ++r.ect0; break;
                    case 3: ++r.ce; break;
                    default: break;
                }
            }
        }
        pos += 12 + body;
    }
    return r;
}

}  // namespace zv::ccsim
