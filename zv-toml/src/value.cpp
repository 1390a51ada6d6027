// The value model: tables with their key index, integers, date-times.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "zv/toml/toml.hpp"

namespace zv::toml {

namespace {
// Below this many keys a linear scan is faster than hashing.
constexpr std::size_t kIndexFrom = 16;
}  // namespace

// The index maps keys to positions, not to pointers, so a plain copy of it fits the copied
// entries.
Table::Table(const Table& other) : entries_(other.entries_), origin_(other.origin_) {
  if (other.index_) {
    index_ = std::make_unique<TableIndex>(*other.index_);
  }
}

Table& Table::operator=(const Table& other) {
  if (this != &other) {
    // The copy is made before anything here changes, so if it throws, this table keeps its old
    // content. The move that follows is noexcept.
    Table copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

// Scans until an index exists, then hashes. A missing key gives null. The pointer leads into
// entries_, so a later insert or erase may leave it dangling.
const Entry* Table::find_entry(std::string_view key) const {
  if (index_) {
    auto it = index_->by_key.find(std::string(key));
    return it == index_->by_key.end() ? nullptr : &entries_[it->second];
  }
  for (const Entry& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

const Value* Table::find(std::string_view key) const {
  const Entry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

Value* Table::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table*>(this)->find(key));
}

// Runs after entry i has been appended. Up to 15 entries there is no index; the 16th builds one
// over all entries, itself included, so i is not needed on that path.
void Table::index_entry(std::size_t i) {
  if (!index_) {
    if (entries_.size() < kIndexFrom) return;
    index_ = std::make_unique<TableIndex>();
    index_->by_key.reserve(entries_.size() * 2);
    for (std::size_t j = 0; j < entries_.size(); ++j) index_->by_key.emplace(entries_[j].key, j);
    return;
  }
  // emplace leaves a key that is already there alone, so for a duplicate the index keeps the first
  // position, the entry a linear scan would find too.
  index_->by_key.emplace(entries_[i].key, i);
}

// Appends without looking for the key, so refusing duplicates is up to the caller. The reference
// may not outlast the next insert or erase.
Value& Table::insert(std::string key, Span key_span, Value value) {
  entries_.push_back(Entry{std::move(key), key_span, std::move(value)});
  index_entry(entries_.size() - 1);
  return entries_.back().value;
}

bool Table::erase(std::string_view key) {
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  // Erasing moves every later entry down by one: without a, the list a, b, c has b at 0 instead of
  // 1. All positions are therefore written anew.
  if (index_) {
    index_->by_key.clear();
    for (std::size_t j = 0; j < entries_.size(); ++j) index_->by_key.emplace(entries_[j].key, j);
  }
  return true;
}

// Picks the first width that holds the value, signed before unsigned: 2^63 - 1 gives I64, 2^63
// gives U64, 2^64 gives I128 and 2^127 gives U128.
Integer::Width Integer::width() const {
  constexpr uint128 i64_max = static_cast<uint128>(INT64_MAX);
  constexpr uint128 u64_max = static_cast<uint128>(UINT64_MAX);
  constexpr uint128 i128_max = ~static_cast<uint128>(0) >> 1;
  if (negative) {
    // The negative side reaches one further, as -2^63 still fits in 64 bits.
    if (magnitude <= i64_max + 1) return Width::I64;
    return Width::I128;  // the reader refuses magnitudes beyond 2^127
  }
  if (magnitude <= i64_max) return Width::I64;
  if (magnitude <= u64_max) return Width::U64;
  if (magnitude <= i128_max) return Width::I128;
  return Width::U128;
}

// Exact only when width() is I64; otherwise just the low 64 bits count. Negating in unsigned
// arithmetic lets a magnitude of 2^63 become INT64_MIN without signed overflow.
std::int64_t Integer::as_i64() const {
  if (negative) return static_cast<std::int64_t>(~static_cast<std::uint64_t>(magnitude) + 1);
  return static_cast<std::int64_t>(magnitude);
}

std::string Integer::to_string() const {
  // The longest text is 39 digits, for 2^128 - 1, or 40 characters with a sign. Digits fill the
  // buffer from its end, the lowest first.
  char buf[48];
  char* p = buf + sizeof buf;
  uint128 m = magnitude;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (negative && magnitude != 0) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

std::string Datetime::to_string() const {
  std::string out;
  if (has_date()) out += fmt::format("{:04}-{:02}-{:02}", year, month, day);
  if (has_date() && has_time()) out += 'T';
  if (has_time()) {
    out += fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    if (fraction_digits > 0) {
      std::string frac = fmt::format("{:09}", nanosecond);
      // Shows three to nine digits: half a second read with one fraction digit gives .500, with
      // seven .5000000.
      std::size_t keep = static_cast<std::size_t>(std::max(3, std::min(fraction_digits, 9)));
      out += '.';
      out += frac.substr(0, keep);
    }
  }
  if (kind == Kind::OffsetDateTime) {
    if (utc) {
      out += 'Z';
    } else {
      // Splitting the absolute value keeps the sign out of both parts: -90 becomes 90, then 1 and
      // 30, written as -01:30.
      int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
      out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
  }
  return out;
}

}  // namespace zv::toml
