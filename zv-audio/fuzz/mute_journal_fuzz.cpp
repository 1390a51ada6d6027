// libFuzzer target: the bytes of a speaker-mute journal file as the reader checks them.
// Nothing may crash; a refusal has a reason, and an endpoint it still reports is of the valid
// form; a journal that passes is written out again to bytes that read back to the same
// journal and the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "zv/audio/mute_journal.hpp"

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::audio;
  const JournalCheck c = check_mute_journal(std::span<const std::uint8_t>(data, size));
  if (c.endpoint && !valid_endpoint_id(*c.endpoint)) std::abort();
  if (!c.journal) {
    if (c.journal.error().empty()) std::abort();
    return 0;
  }
  const MuteJournal& j = *c.journal;
  if (!valid_endpoint_id(j.endpoint_id)) std::abort();
  if (j.moved_from && !valid_endpoint_id(*j.moved_from)) std::abort();
  if (j.was_volume && !(*j.was_volume >= 0.0f && *j.was_volume <= 1.0f)) std::abort();
  const std::string text = serialise_mute_journal(j);
  const JournalCheck again = check_mute_journal(as_bytes(text));
  if (!again.journal || !(*again.journal == j)) std::abort();
  if (serialise_mute_journal(*again.journal) != text) std::abort();
  // The sink behind an id, when there is one, gives an id that names it again.
  if (auto sink = sink_for_endpoint_id(j.endpoint_id)) {
    auto id = endpoint_id_for_sink(*sink);
    if (!id || sink_for_endpoint_id(*id) != sink) std::abort();
  }
  return 0;
}
