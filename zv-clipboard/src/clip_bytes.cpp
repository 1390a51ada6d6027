/*
 * Keeps a byte string as a list of separately allocated pieces, so chunks can stay in the buffers
 * they came in, and joins them only when one contiguous run is needed. No stored piece is empty
 * and size_ is the sum of the pieces; the comparisons rely on both.
 */
#include "zv/clipboard/clip_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zv::clipboard {

PieceBytes::PieceBytes(Piece whole) {
  append(std::move(whole));
}

void PieceBytes::append(Piece piece) {
  if (piece.empty()) return;
  size_ += piece.size();
  // A short piece is copied onto the end of the last one, so a run of tiny chunks does not grow
  // the list.
  if (piece.size() < kMinPiece && !pieces_.empty()) {
    auto& last = pieces_.back();
    last.insert(last.end(), piece.begin(), piece.end());
    return;
  }
  pieces_.push_back(std::move(piece));
}

std::vector<PieceBytes::Piece> PieceBytes::take_pieces() noexcept {
  size_ = 0;
  return std::exchange(pieces_, {});
}

bool PieceBytes::starts_with(std::span<const std::uint8_t> prefix) const noexcept {
  if (prefix.size() > size_) return false;
  std::size_t at = 0;
  for (const auto& p : pieces_) {
    if (at == prefix.size()) break;
    const std::size_t n = std::min(p.size(), prefix.size() - at);
    if (std::memcmp(p.data(), prefix.data() + at, n) != 0) return false;
    at += n;
  }
  return true;
}

// The view points into this object, so a later append or take may leave it dangling.
std::span<const std::uint8_t> PieceBytes::flatten() {
  if (pieces_.size() > 1) {
    Piece whole;
    whole.reserve(size_);
    for (const auto& p : pieces_) whole.insert(whole.end(), p.begin(), p.end());
    pieces_.clear();
    pieces_.push_back(std::move(whole));
  }
  if (pieces_.empty()) return {};
  return pieces_.front();
}

PieceBytes::Piece PieceBytes::take_flat() {
  (void)flatten();
  Piece out = pieces_.empty() ? Piece{} : std::move(pieces_.front());
  pieces_.clear();
  size_ = 0;
  return out;
}

// Compares contents, not cuttings: 3+5 bytes against 4+4 are checked in runs of 3, 1 and 4.
bool PieceBytes::operator==(const PieceBytes& other) const noexcept {
  if (size_ != other.size_) return false;
  // Walks both cuttings at once.
  std::size_t i = 0, j = 0, ai = 0, aj = 0;
  while (i < pieces_.size() && j < other.pieces_.size()) {
    const auto& a = pieces_[i];
    const auto& b = other.pieces_[j];
    const std::size_t n = std::min(a.size() - ai, b.size() - aj);
    if (std::memcmp(a.data() + ai, b.data() + aj, n) != 0) return false;
    ai += n;
    aj += n;
    if (ai == a.size()) ++i, ai = 0;
    if (aj == b.size()) ++j, aj = 0;
  }
  return true;
}

}  // namespace zv::clipboard
