#pragma once
// Bytes kept in the pieces they arrived in. The peer's data comes in chunks of up to 64 KiB;
// an image of 64 MiB is 1,024 of them, and copying them into one fresh buffer costs more than
// the rest of the engine's work on them (every page of the new buffer is faulted in on its
// first write). The engine keeps the pieces as they came; what needs one buffer (the HTML and
// bitmap checks, the conversions for X programs) asks for it, and an image goes out to the
// pasting program piece by piece.
//
//   PieceBytes b;
//   b.append(std::move(chunk.data));   // taken, not copied
//   if (b.starts_with(png_signature)) ...
//   std::span<const std::uint8_t> whole = b.flatten();   // one copy, only here
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zv::clipboard {

class PieceBytes {
 public:
  using Piece = std::vector<std::uint8_t>;

  PieceBytes() = default;
  // A buffer is bytes in one piece.
  PieceBytes(Piece whole);  // NOLINT(google-explicit-constructor)

  // Takes `piece` as the next bytes. A small piece is copied onto the end of the last one,
  // so that a peer sending tiny chunks cannot make the bookkeeping outweigh the bytes: every
  // piece but the first holds at least `kMinPiece` bytes.
  void append(Piece piece);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::vector<Piece>& pieces() const noexcept { return pieces_; }
  // The pieces, leaving this empty.
  std::vector<Piece> take_pieces() noexcept;

  // Whether the bytes begin with `prefix` (false when there are fewer bytes).
  bool starts_with(std::span<const std::uint8_t> prefix) const noexcept;
  // All bytes as one piece, joined here when they are in several; the view stays valid
  // until the next change.
  std::span<const std::uint8_t> flatten();
  // All bytes in one buffer, leaving this empty: the only piece is moved out.
  Piece take_flat();

  // The same bytes, however they are cut.
  bool operator==(const PieceBytes& other) const noexcept;

  // Pieces below this size are copied onto the last piece instead of being kept apart.
  static constexpr std::size_t kMinPiece = 16384;

 private:
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

}  // namespace zv::clipboard
