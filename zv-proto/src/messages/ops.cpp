// The per-record operations, all forwarding to the table-driven codec.

#include "codec/engine.hpp"
#include "messages/tables.hpp"

namespace zv::proto {

// Gives every listed record its typed size, encode and merge functions, each a thin wrapper that
// fetches the record's descriptor with desc_of and passes it to the codec with the object's
// address. Descriptor and object must be of the same type T, which the macro ensures by using T
// for both. The functions written by hand below cover what the macro does not: appending a display
// list to a buffer, merging one nested field from a running input, and decoding a whole rendezvous
// answer or push. Failures come back as ProtoError values in std::expected.
#define ZV_PROTO_DEFINE_OPS(T, ...)                                                        \
  std::size_t encoded_len(const T& msg) {                                                  \
    return codec::body_len(codec::desc_of<T>(), &msg);                                     \
  }                                                                                        \
  Bytes encode_body(const T& msg) {                                                        \
    return codec::encode_record(codec::desc_of<T>(), &msg);                                \
  }                                                                                        \
  void encode_nested(std::uint32_t field_number, const T& msg, Bytes& out) {               \
    codec::append_nested(field_number, codec::desc_of<T>(), &msg, out);                    \
  }                                                                                        \
  std::expected<void, ProtoError> merge_from(std::span<const std::uint8_t> body, T& msg) { \
    return codec::merge_body(codec::desc_of<T>(), &msg, body);                             \
  }
// The expansions are overloads in zv::proto told apart by the message type, and
// encode_display_list below relies on the one for DisplayList.
ZV_PROTO_CONTROL_MESSAGES(ZV_PROTO_DEFINE_OPS)
ZV_PROTO_NESTED_RECORDS(ZV_PROTO_DEFINE_OPS)

namespace rdv {
// Expanded inside rdv so that the bare record names resolve to the rdv types. decode_response and
// decode_push below call the merge_from overloads made here.
ZV_PROTO_RENDEZVOUS_RECORDS(ZV_PROTO_DEFINE_OPS)
}  // namespace rdv

#undef ZV_PROTO_DEFINE_OPS

// Appends the encoded list behind whatever out already holds. When the size check refuses it, out
// is left untouched.
std::expected<void, ProtoError> encode_display_list(const DisplayList& list, Bytes& out) {
  const std::size_t need = encoded_len(list);
  // This is how far the buffer could ever grow, not its spare capacity, so a full but growable
  // buffer still passes. Comparing need with the difference also avoids a sum of size and need
  // that could wrap around.
  const std::size_t room = out.max_size() - out.size();
  if (need > room) {
    return std::unexpected(ProtoError::Encode{
        fmt::format("insufficient buffer capacity (required: {}, remaining: {})", need, room)});
  }
  // Taken before the resize, which moves the end. With 10 bytes present and need at 32, at is 10
  // and the body fills bytes 10 to 41.
  const std::size_t at = out.size();
  out.resize(at + need);
  // The writer gets a bare pointer and no length, so the space must match the size computed above
  // and the list must not change in between. data() is read only after the resize, because growing
  // may move the storage.
  codec::write_body(codec::desc_of<DisplayList>(), &list, out.data() + at);
  return {};
}

// Merges one field whose key the caller has already read, hence the separate wire_type. input is a
// reference to the caller's span, so the codec can move it past the consumed bytes. The nesting
// budget is one below the limit, to account for the message around the profile.
std::expected<void, ProtoError> merge_codec_profile(std::uint32_t wire_type, CodecProfile& into,
                                                    std::span<const std::uint8_t>& input) {
  return codec::merge_one(wire_type, codec::desc_of<CodecProfile>(), &into, input,
                          codec::kRecursionLimit - 1);
}

// Works like merge_codec_profile but with one level less of nesting budget, as fits a record that
// sits two messages deep, such as a mode within a display within a list.
std::expected<void, ProtoError> merge_display_mode(std::uint32_t wire_type, DisplayMode& into,
                                                   std::span<const std::uint8_t>& input) {
  return codec::merge_one(wire_type, codec::desc_of<DisplayMode>(), &into, input,
                          codec::kRecursionLimit - 2);
}

// Handles one element of a repeated field, so the caller calls it once per occurrence and the list
// keeps the order of arrival.
std::expected<void, ProtoError> append_file_entry(std::uint32_t wire_type,
                                                  std::vector<FileEntry>& list,
                                                  std::span<const std::uint8_t>& input) {
  FileEntry entry;
  auto r = codec::merge_one(wire_type, codec::desc_of<FileEntry>(), &entry, input,
                            codec::kRecursionLimit - 1);
  // The entry was decoded into a local, so a malformed element is dropped whole and the list keeps
  // just the entries that decoded.
  if (r) list.push_back(std::move(entry));
  return r;
}

namespace rdv {

// Merges into a default-constructed Response, so fields missing from the body keep their defaults.
// On failure the partly filled object is discarded and only the error is returned.
std::expected<Response, ProtoError> decode_response(std::span<const std::uint8_t> body) {
  Response r;
  // The error has to be wrapped anew because merge_from returns expected<void>, a different type
  // from this function's result.
  if (auto ok = merge_from(body, r); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// Follows the same path as decode_response, with Push as the target.
std::expected<Push, ProtoError> decode_push(std::span<const std::uint8_t> body) {
  Push p;
  if (auto ok = merge_from(body, p); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

namespace {
// Common body of the merge functions below. It takes no wire type, so a caller must have checked
// that the field is length-delimited before coming here.
template <class T>
std::expected<void, ProtoError> merge_record(T& into, std::span<const std::uint8_t>& input) {
  // In the protobuf encoding, wire type 2 marks a length-delimited field, the form nested messages
  // take. One nesting level is already used up by the enclosing message.
  return codec::merge_one(2, codec::desc_of<T>(), &into, input, codec::kRecursionLimit - 1);
}
}  // namespace

// Gives the file-local template a name that other sources can link to, as do the wrappers after
// it. None of them resets into first, so a caller that wants a fresh result passes a fresh object.
std::expected<void, ProtoError> merge_lookup_result(LookupResult& into,
                                                    std::span<const std::uint8_t>& input) {
  return merge_record(into, input);
}
std::expected<void, ProtoError> merge_punch_response(PunchResponse& into,
                                                     std::span<const std::uint8_t>& input) {
  return merge_record(into, input);
}
std::expected<void, ProtoError> merge_relay_endpoint(RelayEndpoint& into,
                                                     std::span<const std::uint8_t>& input) {
  return merge_record(into, input);
}
std::expected<void, ProtoError> merge_ack(Ack& into, std::span<const std::uint8_t>& input) {
  return merge_record(into, input);
}
std::expected<void, ProtoError> merge_punch(Punch& into, std::span<const std::uint8_t>& input) {
  return merge_record(into, input);
}
std::expected<void, ProtoError> merge_policy(Policy& into, std::span<const std::uint8_t>& input) {
  return merge_record(into, input);
}
std::expected<void, ProtoError> merge_reject(Reject& into, std::span<const std::uint8_t>& input) {
  return merge_record(into, input);
}

}  // namespace rdv

}  // namespace zv::proto
