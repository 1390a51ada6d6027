// RandR outputs on a real X server, a monitor's EDID block, and the boot's identity and time.
#include <gtest/gtest.h>

#include <vector>

#include "zv/platform/boot_clock.hpp"
#include "zv/platform/x11_outputs.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform::x11 {
namespace {

// A base EDID block of maker "DEL", product 0x40A3, serial 0x0001B2C3, with the monitor's
// name in the second descriptor.
std::vector<std::uint8_t> edid_block(std::string_view name) {
  // The checksum in the last byte stays 0 and doesn't add up, yet the cases below expect such a
  // block to be read.
  std::vector<std::uint8_t> e(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  // Five bits a letter, counted from A = 1: D, E, L are 4, 5, 12, which gives 0x10AC. It is stored
  // high byte first, unlike the product and serial after it.
  const unsigned maker = (4u << 10) | (5u << 5) | 12u;  // D E L
  e[8] = static_cast<std::uint8_t>(maker >> 8);
  e[9] = static_cast<std::uint8_t>(maker & 0xFF);
  e[10] = 0xA3;
  e[11] = 0x40;
  e[12] = 0xC3;
  e[13] = 0xB2;
  e[14] = 0x01;
  e[15] = 0x00;
  e[54] = 0x01;  // the first descriptor is a timing, not a text
  // Without a name the second descriptor stays all zero, so the block has no name tag at all.
  if (!name.empty()) {
    // Descriptors are 18 bytes long and start at 54, so the second is at 72. Its tag is at byte 75
    // and its text fills bytes 77 to 89, which limits `name` to 13 characters.
    const std::size_t d = 72;
    e[d + 3] = 0xFC;
    std::size_t i = d + 5;
    for (const char c : name) e[i++] = static_cast<std::uint8_t>(c);
    // A shorter name is ended by a line feed and padded with spaces. Thirteen characters leave i
    // at 90, the descriptor's end, so neither is written.
    if (i < d + 18) e[i++] = 0x0A;
    while (i < d + 18) e[i++] = ' ';
  }
  return e;
}

TEST(Edid, MonitorNameAndIdentity) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> edid;
    std::string name, identity;
  };
  auto bad_header = edid_block("DELL U2720Q");
  // One wrong header byte must void both the name and the identity.
  bad_header[0] = 0x01;
  auto short_block = edid_block("DELL U2720Q");
  short_block.resize(127);
  // The literal is split because a hex escape takes in all hex digits that follow: the C would
  // otherwise become part of \x01.
  auto unprintable = edid_block(
      "AB\x01"
      "C");
  const std::vector<Case> cases = {
      {"named", edid_block("DELL U2720Q"), "DELL U2720Q", "DEL40A3:0001B2C3"},
      {"thirteen characters fill the descriptor", edid_block("ABCDEFGHIJKLM"), "ABCDEFGHIJKLM",
       "DEL40A3:0001B2C3"},
      {"no name descriptor", edid_block(""), "", "DEL40A3:0001B2C3"},
      {"unprintable bytes left out", unprintable, "ABC", "DEL40A3:0001B2C3"},
      {"not an EDID header", bad_header, "", ""},
      {"shorter than a block", short_block, "", ""},
      {"empty", {}, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edid_monitor_name(c.edid), c.name) << c.what;
    EXPECT_EQ(edid_identity(c.edid), c.identity) << c.what;
  }
}

TEST(X11Outputs, ListsTheScreensOutputAndRefusesWhatItCannotSet) {
  ZV_REQUIRE_XVFB(x, {.width = 1280, .height = 800});
  auto conn = Connection::open(x.display());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto outputs = list_outputs(*conn, OutputDetail::full);
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  ASSERT_EQ(outputs->size(), 1u);
  const OutputState& o = outputs->front();
  EXPECT_TRUE(o.connected);
  ASSERT_TRUE(o.crtc);
  EXPECT_EQ(o.crtc->rect, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(o.crtc->rotation_degrees, 0);
  ASSERT_TRUE(o.current);
  EXPECT_EQ(std::tie(o.current->width, o.current->height), std::make_tuple(1280u, 800u));
  // Full detail lists the output's modes, and the current one must be among them.
  EXPECT_NE(std::ranges::find(o.modes, *o.current), o.modes.end());
  EXPECT_TRUE(o.edid.empty());
  // Light detail leaves the mode list empty but still reports the current mode, which the check
  // after the refused changes relies on.
  auto light = list_outputs(*conn, OutputDetail::light);
  ASSERT_TRUE(light.has_value());
  EXPECT_TRUE(light->front().modes.empty());
  EXPECT_EQ(light->front().current, o.current);

  auto size = screen_size(*conn);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(std::tie(size->width, size->height), std::make_tuple(1280u, 800u));

  // An unknown output, and a mode that is not the output's: refused, nothing changed.
  for (auto r : {set_output_mode(*conn, "HDMI-9", o.current->id),
                 set_output_mode(*conn, o.name, 0x7FFFFFFF)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, X11Error::Kind::InvalidArgument);
  }
  // Reads the state back from the server, since an error result alone wouldn't show that the mode
  // was left as it was.
  EXPECT_EQ(list_outputs(*conn, OutputDetail::light)->front().current, o.current);
}

TEST(BootClock, IdentityAndTimeOfThisBoot) {
  // Only lower-case hex digits with hyphens in the fixed places pass. The refused texts have
  // capitals, one digit too few, a 0 in place of the first hyphen, a path, and nothing at all.
  for (const auto& [text, ok] :
       std::vector<std::pair<std::string, bool>>{{"3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2b", true},
                                                 {"3F2A9C1E-0B4D-4E5F-8A6B-7C8D9E0F1A2B", false},
                                                 {"3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2", false},
                                                 {"3f2a9c1e00b4d-4e5f-8a6b-7c8d9e0f1a2b", false},
                                                 {"../../../../etc/passwd-aaaaaaaaaaaaa", false},
                                                 {"", false}})
    EXPECT_EQ(is_boot_id(text), ok) << text;

  const auto id = boot_id();
  ASSERT_TRUE(id.has_value()) << "/proc/sys/kernel/random/boot_id is unreadable";
  EXPECT_TRUE(is_boot_id(*id));
  // A second call must give the same value, as the identity stays fixed for the whole boot.
  EXPECT_EQ(boot_id(), id);
  const auto boot = boot_unix_ms();
  ASSERT_TRUE(boot.has_value());
  EXPECT_LE(*boot, unix_now_ms());
}

}  // namespace
}  // namespace zv::platform::x11
