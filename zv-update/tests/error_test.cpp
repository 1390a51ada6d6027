/*
 * Checks the two texts an UpdateError can give: its display text and the message key with
 * arguments that update_error_key returns. A table builds one error per kind through the factory
 * functions, and a single test walks it. The rows must stand in the order of the Kind enum,
 * because each row's index is compared with the numeric value of its kind. Several kinds share one
 * message key, such as update.err.manifest, so only the display text tells those apart.
 */
#include "zv/update/error.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "print.hpp"

namespace zv::update {
namespace {

struct ErrorCase {
  UpdateError error;
  std::string display;
  UpdateMessage message;
};

std::vector<ErrorCase> every_variant() {
  using E = UpdateError;
  // For the messages with a single argument named "error", which carries the bare text: "No space
  // left on device (os error 28)" without the "file: " that the display text puts in front.
  const auto error_arg = [](std::string key, std::string text) {
    return UpdateMessage{std::move(key), {MessageArg{"error", std::move(text)}}};
  };
  return {
      {E::network("curl_easy_perform: Timeout was reached"),
       "network: curl_easy_perform: Timeout was reached",
       error_arg("update.err.network", "curl_easy_perform: Timeout was reached")},
      {E::http_status(503),
       "HTTP status 503",
       {"update.err.status", {MessageArg{"status", std::uint64_t{503}}}}},
      {E::redirects(), "too many or broken redirects", {"update.err.manifest", {}}},
      {E::insecure("http://a.example/x"),
       "not an https address: http://a.example/x",
       {"update.err.manifest", {}}},
      {E::too_large(), "too large", {"update.err.manifest", {}}},
      {E::manifest("size 0"), "manifest: size 0", {"update.err.manifest", {}}},
      {E::foreign_key(), "signature by another key", {"update.err.signature", {}}},
      {E::signature("global signature"),
       "signature: global signature",
       {"update.err.signature", {}}},
      {E::comment("file:a.run version:1.0.0"),
       "trusted comment mismatch: file:a.run version:1.0.0",
       {"update.err.signature", {}}},
      {E::size(11, 10), "size mismatch: 11 instead of 10", {"update.err.file", {}}},
      {E::hash(), "SHA-256 mismatch", {"update.err.file", {}}},
      {E::range(), "range response does not match the request", {"update.err.file", {}}},
      {E::io("No space left on device (os error 28)"),
       "file: No space left on device (os error 28)",
       error_arg("update.err.disk", "No space left on device (os error 28)")},
      {E::cancelled(), "cancelled", {"update.err.cancelled", {}}},
      {E::launch("installer exited with code 2"), "installer launch: installer exited with code 2",
       error_arg("update.err.launch", "installer exited with code 2")},
  };
}

TEST(UpdateError, EveryVariantHasItsDisplayTextAndItsMessage) {
  const auto cases = every_variant();
  // The count catches a dropped row at the end of the table, which the index check alone would
  // miss. A new kind needs a new row and a new number here.
  ASSERT_EQ(cases.size(), 15u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(kind_name(c.error.kind));
    // Network is 0 and launch is 14; inserting a kind in the middle shifts all rows after it.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind), i) << "the variants keep their order";
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(update_error_key(c.error), c.message)
        << "the argument carries the variant's own text, never the display prefix";
  }
}

}  // namespace
}  // namespace zv::update
