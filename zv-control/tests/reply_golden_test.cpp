#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reply_fixtures.hpp"
#include "zv/control/reply.hpp"

namespace zv::control {
namespace {

// The DOM parser shares no code with the writer: every member it reads back must be there,
// in the written order, with the same value.
void expect_members(const std::string& written, std::string_view golden) {
  const auto a = nlohmann::ordered_json::parse(written);
  const auto b = nlohmann::ordered_json::parse(golden);
  ASSERT_TRUE(a.is_object());
  ASSERT_EQ(a.size(), b.size()) << written;
  auto ia = a.items().begin();
  auto ib = b.items().begin();
  for (; ia != a.items().end(); ++ia, ++ib) {
    EXPECT_EQ(ia.key(), ib.key()) << written;
    EXPECT_EQ(ia.value(), ib.value()) << ia.key();
    EXPECT_EQ(ia.value().type(), ib.value().type()) << ia.key();
  }
  EXPECT_EQ(a.begin().key(), "type");
}

TEST(ControlReply, GoldenForms) {
  const auto cases = fixtures::reply_goldens();
  std::set<std::string_view> variants;
  for (const auto& c : cases) {
    const std::string written = reply_text(c.reply);
    EXPECT_EQ(written, c.text);
    expect_members(written, c.text);
    variants.insert(reply_name(c.reply));
  }
  EXPECT_EQ(variants.size(), std::variant_size_v<Reply>);
}

TEST(ControlReply, ControlCharactersAreEscaped) {
  const std::string written =
      reply_text(FilesReceived{1, 1, std::string("a\x01\x1f\x7f\"b", 6), 0, 0, 0});
  EXPECT_NE(written.find(R"("name":"a\u0001\u001f)"
                         "\x7f"
                         R"(\"b")"),
            std::string::npos)
      << written;
  EXPECT_EQ(nlohmann::json::parse(written)["name"], std::string("a\x01\x1f\x7f\"b", 6));
}

}  // namespace
}  // namespace zv::control
