/*
 * Keeps an I420 picture per capture slot and converts just the changed areas when it can. stored()
 * logs a frame's damage, finds what changed since the slot's picture was made, converts that and
 * publishes the picture under the frame's token. take() swaps it for the picture the encoder held,
 * tag included, so buffers circulate and an older picture can still serve as the base of a partial
 * update. mu_ guards the entries, history, epoch and counters; emptied() opens a new epoch, which
 * rules out older pictures as a base.
 */
#include "zv/codec/i420_follower.hpp"

#include <algorithm>
#include <utility>

#include "zv/capture/events.hpp"

namespace zv::codec {

namespace {

// More separate areas than this are converted as their bounding box.
constexpr std::size_t kMaxAreas = 64;

std::uint64_t area_of(const capture::DirtyRect& r) {
  return std::uint64_t{r.width} * r.height;
}

}  // namespace

// Odd sizes are cut to even, so 1367 x 769 is followed as 1366 x 768.
I420Follower::I420Follower(std::uint32_t width, std::uint32_t height, CscPath path)
    : width_(width & ~1u), height_(height & ~1u), path_(path) {}

void I420Follower::widen_into(const capture::DirtyRect& r,
                              std::vector<capture::DirtyRect>& out) const {
  // Clipped to the picture, then out to even edges: a 2 x 2 block's chroma needs all four.
  const std::int64_t x0 = std::max<std::int64_t>(r.x, 0) & ~std::int64_t{1};
  const std::int64_t y0 = std::max<std::int64_t>(r.y, 0) & ~std::int64_t{1};
  // Sums are taken in 64 bits so that x + width can't overflow. With x = 3 and width = 4 the area
  // grows from columns 3..6 to 2..7.
  const std::int64_t x1 =
      std::min<std::int64_t>((std::int64_t{r.x} + r.width + 1) & ~std::int64_t{1}, width_);
  const std::int64_t y1 =
      std::min<std::int64_t>((std::int64_t{r.y} + r.height + 1) & ~std::int64_t{1}, height_);
  // An area wholly outside the picture ends up here with crossed edges and adds nothing.
  if (x0 >= x1 || y0 >= y1) return;
  out.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                 static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)});
}

// True means `out` lists all areas to convert; on false the caller must ignore `out` and convert
// the whole picture. Call with mu_ held, as it reads history_ and epoch_.
bool I420Follower::changed_between(const FollowTag& from, std::uint32_t to,
                                   std::vector<capture::DirtyRect>& out) const {
  out.clear();
  // Sequence 0 stands for no usable picture. Going from 7 to 10 takes the damage of 8, 9 and 10,
  // so the history must start at 8 or earlier.
  if (from.epoch != epoch_ || from.sequence == 0 || from.sequence >= to) return false;
  // The history holds consecutive frames; every frame after `from` up to `to` must be in it.
  if (history_.empty() || history_.back().sequence != to ||
      history_.front().sequence > from.sequence + 1)
    return false;
  std::uint64_t area = 0;
  for (const Damage& d : history_) {
    if (d.sequence <= from.sequence) continue;
    if (d.full) return false;
    for (const auto& r : d.rects) {
      out.push_back(r);
      area += area_of(r);
    }
  }
  // Overlapping areas count more than once, which can only tip the choice towards a whole pass.
  const std::uint64_t whole = std::uint64_t{width_} * height_;
  if (out.size() > kMaxAreas) {
    out.assign(1, capture::bounding_box(out));
    area = area_of(out.front());
  }
  // Most of the picture: one pass over the whole is cheaper than many small ones.
  return area * 2 < whole;
}

// Locks twice, with the conversion between, so take() and counters() don't wait for pixel work.
void I420Follower::stored(const capture::StoredFrame& f) {
  if (f.texture == nullptr || f.sequence == 0) return;
  Damage d{f.sequence, f.full_damage, {}};
  if (!d.full) {
    for (const auto& r : f.dirty) widen_into(r, d.rects);
    // A move counts as plain damage: its rectangle is converted again from the texture, not copied
    // within the picture.
    for (const auto& m : f.moves) widen_into({m.x, m.y, m.width, m.height}, d.rects);
  }
  const bool fits = f.texture->format() == PixelFormat::Bgra8 && f.texture->width() >= width_ &&
                    f.texture->height() >= height_ && width_ > 0 && height_ > 0;

  Entry* e = nullptr;
  I420Buffer picture;
  std::vector<capture::DirtyRect> areas;
  bool whole = true;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    // A gap breaks the consecutive run that changed_between() relies on: if 12 follows 10, the
    // damage of 11 is unknown.
    if (!history_.empty() && history_.back().sequence + 1 != f.sequence) history_.clear();
    history_.push_back(std::move(d));
    if (history_.size() > kHistory) history_.pop_front();
    e = &entries_[f.slot % entries_.size()];
    e->token = 0;  // whatever happens below, the slot's old frame is gone
    if (!fits) {
      // The stored picture no longer matches a known frame, so an empty tag forces a whole
      // conversion next time.
      e->tag = {};
      ++counters_.skipped;
      return;
    }
    // The picture leaves the entry until the second lock, and `busy` makes take() refuse it
    // meanwhile.
    e->busy = true;
    picture = std::move(e->picture);
    whole = !changed_between(e->tag, f.sequence, areas);
    // If emptied() runs during the conversion, the result keeps the older epoch and can't become a
    // base.
    epoch = epoch_;
  }
  // Covers a slot's first use and a swapped-in buffer of another size; the fresh black picture has
  // no content to build on.
  if (picture.width != width_ || picture.height != height_) {
    picture = I420Buffer::black(width_, height_);
    whole = true;
  }

  // Only the capture thread writes the texture, and this is the capture thread.
  const std::uint8_t* base = f.texture->data();
  const std::size_t pitch = f.texture->row_pitch();
  std::uint64_t pixels = 0;
  if (whole) {
    bgra_to_i420(BgraImage{base, pitch, width_, height_}, picture.planes(), path_);
    pixels = std::uint64_t{width_} * height_;
  } else {
    const std::size_t uv_stride = width_ / 2;
    for (const auto& r : areas) {
      // Even edges make the chroma offsets exact: at x = 6, y = 4 and width 100, luma starts at
      // 406 and chroma at 2 * 50 + 3 = 103.
      const auto x = static_cast<std::size_t>(r.x), y = static_cast<std::size_t>(r.y);
      const I420Planes planes{picture.y.data() + y * width_ + x, width_,
                              picture.u.data() + (y / 2) * uv_stride + x / 2,
                              picture.v.data() + (y / 2) * uv_stride + x / 2, uv_stride};
      bgra_to_i420(BgraImage{base + y * pitch + x * 4, pitch, r.width, r.height}, planes, path_);
      pixels += area_of(r);
    }
  }

  std::lock_guard lock(mu_);
  e->picture = std::move(picture);
  e->tag = {epoch, f.sequence};
  e->token = f.token;
  e->busy = false;
  ++(whole ? counters_.whole : counters_.partial);
  counters_.pixels += pixels;
}

// Buffers stay allocated for reuse, but with zero tokens none can be taken, and their tags no
// longer match the epoch.
void I420Follower::emptied() {
  std::lock_guard lock(mu_);
  ++epoch_;
  history_.clear();
  for (Entry& e : entries_) e.token = 0;
}

// On failure `held` and `held_tag` are untouched. The tag must describe `held` truthfully, because
// stored() later updates that picture from it.
bool I420Follower::take(std::uint64_t token, I420Buffer& held, FollowTag& held_tag) {
  std::lock_guard lock(mu_);
  // Finding the frame relies on its token and slot giving the same remainder by the table size.
  Entry& e = entries_[token % entries_.size()];
  if (token == 0 || e.busy || e.token != token) return false;
  std::swap(e.picture, held);
  std::swap(e.tag, held_tag);
  e.token = 0;  // the slot now holds the encoder's former picture, not its frame
  ++counters_.taken;
  return true;
}

FollowTag I420Follower::tag_of(std::uint32_t sequence) const {
  std::lock_guard lock(mu_);
  return {epoch_, sequence};
}

I420Follower::Counters I420Follower::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace zv::codec
