#include <gtest/gtest.h>

#include "zv/proto/diag.hpp"
#include "zv/proto/scalars.hpp"

namespace zv::proto {
namespace {

using diag::integer;
using diag::Value;

TEST(DiagForm, ScalarsAndWireIntegers) {
  struct Case {
    Value value;
    const char* text;
  } cases[] = {
      {to_diag(FrameId(0)), "FrameId(0)"},
      {to_diag(LtrSlot(255)), "LtrSlot(255)"},
      {to_diag(MonoNs(18446744073709551615ULL)), "MonoNs(18446744073709551615)"},
      {to_diag(std::optional<FrameId>(FrameId(7))), "Some(FrameId(7))"},
      {to_diag(std::optional<LtrSlot>()), "None"},
      {to_diag(Severity::SessionFatal), "SessionFatal"},
      {diag::unit("Stop"), "Stop"},
      {Value::record("Empty", {}), "Empty"},
      {Value::tuple("SetFps", {integer(60)}), "SetFps(60)"},
      {Value::record("ResolutionRequest", {{"id", integer(3)},
                                           {"mode", integer(0)},
                                           {"width", integer(1920)},
                                           {"height", integer(1080)},
                                           {"refresh_mhz", integer(60000)}}),
       "ResolutionRequest { id: 3, mode: 0, width: 1920, height: 1080, refresh_mhz: 60000 }"},
      {Value::record("Recover", {{"lost_frame_id", to_diag(FrameId(90))},
                                 {"last_good_frame_id", to_diag(FrameId(88))},
                                 {"attempt", integer(1)}}),
       "Recover { lost_frame_id: FrameId(90), last_good_frame_id: FrameId(88), attempt: 1 }"},
      {Value::record("FloorHandle",
                     {{"shared", Value::record("Shared", {{"on", diag::boolean(true)}})}}),
       "FloorHandle { shared: Shared { on: true } }"},
      {Value::record("T", {{"name", diag::text("a\"b\\c\n")},
                           {"list", Value::list({integer(1), integer(2)})},
                           {"empty", Value::list({})}}),
       "T { name: \"a\\\"b\\\\c\\n\", list: [1, 2], empty: [] }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.render(), c.text);
  const std::uint8_t raw[] = {'o', 'k', 0, 0xff, '"'};
  EXPECT_EQ(diag::bytes(raw).render(), "b\"ok\\0\\xff\\\"\"");
}

TEST(DiagForm, ExpandedSpreadsFieldsOverLines) {
  const Value v =
      Value::record("Recover", {{"lost_frame_id", to_diag(FrameId(90))}, {"attempt", integer(1)}});
  EXPECT_EQ(v.render(true),
            "Recover {\n"
            "    lost_frame_id: FrameId(\n"
            "        90,\n"
            "    ),\n"
            "    attempt: 1,\n"
            "}");
  EXPECT_EQ(diag::unit("Stop").render(true), "Stop");
}

}  // namespace
}  // namespace zv::proto
