// Fuzzing of the service table's readers: the entry file reader, the status-channel record
// decoder and the start arguments' reader. The first byte chooses (0 mod 4 or 2 mod 4: an
// entry, 1: a record, 3: start arguments); whatever decodes must encode to a text that decodes
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zv/platform/service_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto entry = zv::platform::decode_service_entry(text);
    if (!entry) return 0;
    auto again = zv::platform::decode_service_entry(zv::platform::encode_service_entry(*entry));
    if (!again || !(*again == *entry)) std::abort();
    if (entry->argv.empty() || entry->argv.front().front() != '/') std::abort();
    return 0;
  }
  if ((data[0] & 3) == 3) {
    auto args = zv::platform::decode_start_arguments(text);
    if (!args) return 0;
    if (args->size() > zv::platform::kStartArgumentsMax) std::abort();
    for (const auto& a : *args)
      if (a.size() > zv::platform::kStartArgumentMax || a.find('\0') != std::string::npos)
        std::abort();
    auto again = zv::platform::decode_start_arguments(zv::platform::encode_start_arguments(*args));
    if (!again || *again != *args) std::abort();
    return 0;
  }
  auto record = zv::platform::decode_service_record(text);
  if (!record) return 0;
  auto again = zv::platform::decode_service_record(zv::platform::encode_service_record(*record));
  if (!again || again->kind != record->kind || !(again->status == record->status) ||
      !(again->control == record->control) || again->result != record->result)
    std::abort();
  return 0;
}
