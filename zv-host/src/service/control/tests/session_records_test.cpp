// The small pure parts of the session control stream: the IDR window's admission, the status
// records, the capability diff and the attempt-limiter key.

#include <gtest/gtest.h>

#include "control_fakes.hpp"
#include "service/control/capabilities.hpp"
#include "service/control/idr_window.hpp"
#include "service/control/status_records.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

TEST(IdrWindow, AdmitsOneIdrPerWindowAndCountsTheRest) {
  struct Step {
    std::uint64_t at_ms;
    bool blocked;
    IdrAdmission expect;
    std::optional<std::uint64_t> deadline_ms;
  };
  // Times in ms after 10 s.
  const Step steps[] = {
      {0, false, {false, 1}, std::nullopt},    // nothing before: passed
      {100, false, {true, 1}, 500},            // inside the window: deferred to its end
      {300, false, {true, 2}, 500},            // counted into the same batch
      {600, true, {true, 3}, 620},             // window over, queue blocked: retry in 20 ms
      {650, false, {false, 4}, std::nullopt},  // passed with every request of the batch
      {700, false, {true, 1}, 1150},           // a new batch in the new window
  };
  IdrWindow w;
  const std::uint64_t base = 10 * kSec;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(idr_window_admit(w, base + s.at_ms * kMs, s.blocked), s.expect);
    EXPECT_EQ(w.deadline_ns,
              s.deadline_ms ? std::optional(base + *s.deadline_ms * kMs) : std::nullopt);
    EXPECT_EQ(w.pending(), s.expect.deferred);
  }
  EXPECT_EQ(w.first_pending_ns, base + 700 * kMs);
}

TEST(IdrWindow, EdgesOfTheWindowAndOfTheClock) {
  IdrWindow w;
  w.last_idr_ns = 10 * kSec;
  // Exactly 500 ms later the window is over.
  EXPECT_FALSE(idr_window_admit(w, 10 * kSec + 500 * kMs, false).deferred);
  // A time before the last IDR counts as no time passed.
  w.last_idr_ns = 10 * kSec;
  EXPECT_TRUE(idr_window_admit(w, 9 * kSec, false).deferred);
  EXPECT_EQ(w.deadline_ns, 10 * kSec + 500 * kMs);
  // A deadline that would overflow is none.
  IdrWindow late;
  EXPECT_TRUE(idr_window_admit(late, ~std::uint64_t{0} - 5, true).deferred);
  EXPECT_EQ(late.deadline_ns, std::nullopt);
  // The warning state of a running batch is kept.
  w.pending_state = IdrPending::PendingWarned;
  w.warned_ns = 77;
  EXPECT_TRUE(idr_window_admit(w, 9 * kSec + kMs, false).deferred);
  EXPECT_EQ(w.pending_state, IdrPending::PendingWarned);
  EXPECT_EQ(w.warned_ns, 77u);
}

TEST(StatusRecords, PlatformStatusInEachPlatformsOwnWords) {
  const PlatformStatusSource granted_revoked{kPermGranted, kPermRevoked, false, true};
  const auto mac = platform_status_text(granted_revoked, HostPlatform::MacOs);
  EXPECT_EQ(mac.platform, 2u);
  EXPECT_EQ(mac.capture_backend, 5u);
  EXPECT_EQ(mac.screen_capture_perm, 3u);
  EXPECT_EQ(mac.input_perm, 2u);
  EXPECT_EQ(mac.detail, "Запись экрана: есть; Универсальный доступ: отозвано");

  const auto x11 = platform_status_text(granted_revoked, HostPlatform::LinuxX11);
  EXPECT_EQ(x11.platform, 3u);
  EXPECT_EQ(x11.detail, "Захват экрана X11: есть; Ввод XTest: отозвано");
  // This build reports its own platform.
  EXPECT_EQ(platform_status_text(granted_revoked), x11);

  const auto win = platform_status_text({kPermDenied, 9, true, true}, HostPlatform::Windows);
  EXPECT_EQ(win.detail, "Захват экрана: нет; Ввод: неизвестно; экран заблокирован");
  // Another user at the console wins over the lock.
  const auto other =
      platform_status_text({kPermUnknown, kPermGranted, true, false}, HostPlatform::MacOs);
  EXPECT_EQ(other.detail,
            "Запись экрана: неизвестно; Универсальный доступ: есть; на Mac активен другой "
            "пользователь");
}

TEST(StatusRecords, EncoderUnavailableErrorKeepsItsTextWithin200Bytes) {
  const auto none = encoder_unavailable_error(std::nullopt);
  EXPECT_EQ(none.code, 51u);
  EXPECT_EQ(none.severity, 1u);
  EXPECT_EQ(none.detail_key, "host.encoder_unavailable");
  EXPECT_EQ(none.message, "на хосте не запускается видеокодер");
  EXPECT_EQ(none.retry_after_ms, 0u);

  const std::string exact(200, 'a');
  EXPECT_EQ(encoder_unavailable_error(exact).message, exact);

  // 201 bytes of two-byte letters with one ASCII byte in front: byte 197 is inside a letter.
  const std::string cyr = "x" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ж";
    return s;
  }();
  ASSERT_EQ(cyr.size(), 201u);
  const std::string cut = encoder_unavailable_error(cyr).message;
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_EQ(cut.substr(0, cut.size() - 3), cyr.substr(0, 197));
  EXPECT_EQ(cut.size(), 200u);

  const std::string even = [] {
    std::string s;
    for (int i = 0; i < 101; ++i) s += "ж";
    return s;
  }();
  const std::string cut2 = encoder_unavailable_error(even).message;
  EXPECT_EQ(cut2, even.substr(0, 196) + "…");
}

TEST(StatusRecords, DisconnectedByHost) {
  const auto e = disconnected_by_host_error();
  EXPECT_EQ(e.code, 67u);
  EXPECT_EQ(e.message, "сессию завершил пользователь хоста");
  EXPECT_EQ(e.severity, 1u);
  EXPECT_EQ(e.detail_key, "host.disconnected");
}

TEST(StatusRecords, EncoderStatusView) {
  EXPECT_EQ(encoder_status_view(std::nullopt, false), std::nullopt);
  EXPECT_EQ(encoder_status_view(EncoderStatusEntry{"", "gpu", "", 2}, true), std::nullopt);
  const auto hevc = encoder_status_view(EncoderStatusEntry{"nvenc", "gpu 0", "note", 2}, true);
  ASSERT_TRUE(hevc);
  EXPECT_EQ(*hevc, (EncoderStatusView{"nvenc", "hevc", "gpu 0", "note", "avc444"}));
  EXPECT_EQ(encoder_status_view(EncoderStatusEntry{"openh264", "", "", 1}, false)->codec, "h264");
  EXPECT_EQ(encoder_status_view(EncoderStatusEntry{"x", "", "", std::nullopt}, false)->codec, "");
}

TEST(Capabilities, DiffNamesWhatChangedWhileTheViewerWaited) {
  HostAnnouncement sent = HostAnnouncement::of(host_settings());
  EXPECT_TRUE(diff_host_capabilities(sent, sent).empty());

  HostAnnouncement a{0x5, 0x0101, {profile(1, 1)}};
  HostAnnouncement b = a;
  b.features = 0x7;
  EXPECT_EQ(diff_host_capabilities(a, b),
            std::vector<std::string>{"features: sent 0x5, now 0x7 (xor 0x2)"});
  b.proto_ver = 0x0102;
  b.encode[0].max_fps = 120;
  const auto lines = diff_host_capabilities(a, b);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "proto_ver: sent 0x101, now 0x102");
  EXPECT_EQ(lines[2].rfind("encode_profiles: sent [CodecProfile { codec: H264", 0), 0u);
  EXPECT_NE(lines[2].find("now [CodecProfile {"), std::string::npos);
  EXPECT_NE(lines[2].find("max_fps: 120"), std::string::npos);
}

TEST(Capabilities, LimiterKey) {
  const auto mapped = *session::IpAddress::parse("::ffff:192.0.2.7");
  const Bytes fp = bytes("fingerprint-20-bytes");
  struct Case {
    const char* name;
    session::IpAddress remote;
    std::optional<RelayPath> relay;
    std::string address;
    bool relayed;
  };
  session::IpAddress raw_mapped;  // made by hand, not through the parser
  raw_mapped.v6 = true;
  raw_mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 9};
  const Case cases[] = {
      {"direct viewer at an IPv4-mapped address", mapped, std::nullopt, "192.0.2.7", false},
      {"mapped address built by hand", raw_mapped, std::nullopt, "198.51.100.9", false},
      {"IPv6 stays IPv6", *session::IpAddress::parse("2001:db8::1"), std::nullopt, "2001:db8::1",
       false},
      {"relay reports the viewer", *session::IpAddress::parse("203.0.113.1"),
       RelayPath{*session::IpAddress::parse("::ffff:198.51.100.20")}, "198.51.100.20", true},
      {"relay reports nothing", *session::IpAddress::parse("203.0.113.1"), RelayPath{},
       "203.0.113.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = limiter_peer_key(fp, c.remote, c.relay);
    EXPECT_EQ(key.address.to_string(), c.address);
    EXPECT_FALSE(key.address.v6 && c.address.find(':') == std::string::npos);
    EXPECT_EQ(key.relayed(), c.relayed);
    EXPECT_EQ(key.bucket, c.relayed ? std::optional<std::string>("relay-ceiling") : std::nullopt);
    EXPECT_EQ(key.fingerprint, fp);
  }
  // Two relayed viewers without a reported address share the relay's address and the label.
  const auto relay = *session::IpAddress::parse("203.0.113.1");
  EXPECT_EQ(limiter_peer_key(std::nullopt, relay, RelayPath{}).address,
            limiter_peer_key(std::nullopt, relay, RelayPath{}).address);
  EXPECT_TRUE(limiter_peer_key(std::nullopt, relay, std::nullopt).fingerprint.empty());

  auto state = session::new_auth_state(identity::PinRecord{});
  const auto relayed = pin_auth_for(state, limiter_peer_key(fp, relay, RelayPath{}));
  EXPECT_TRUE(relayed.relay_key().has_value());
  EXPECT_FALSE(pin_auth_for(state, limiter_peer_key(fp, relay, std::nullopt)).relay_key());
}

}  // namespace
}  // namespace zv::host::service::control
