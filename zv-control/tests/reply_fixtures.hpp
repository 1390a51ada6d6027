#pragma once
// Replies of every variant as the host writes them, with optional members present and
// absent, and their exact texts: the goldens of the writer and the fixtures of the decoder.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zv/control/reply.hpp"

namespace zv::control::fixtures {

struct Golden {
  Reply reply;
  std::string_view text;
};

inline Client client(std::uint64_t session) {
  return Client{session, "ZV1-AB", ClientPath::Relay, "10.0.0.2", 1700000000, 12};
}

inline std::vector<Golden> reply_goldens() {
  StatusReport full;
  full.service = Service{"0.4.33", 4242, 1700000000, 65, std::nullopt};
  full.identity = Identity{"dev-1", "ZV1-FP"};
  full.listen = "[::1]:47989";
  full.direct = true;
  full.rendezvous = Rendezvous{true,       "rv.example:7301", RendezvousState::Registered,
                               1700000001, 1700000002,        std::nullopt};
  full.agent = Agent{2, AgentState::Running};
  full.pin_set = true;
  full.clients = {client(3), client(2)};
  full.mode = HostMode::Service;
  full.permissions = Permissions{PermissionState::Granted, PermissionState::NotDetermined,
                                 PermissionState::Denied};
  full.encoder = Encoder{"software", "h264", "cpu", "", "avc444"};

  StatusReport empty;    // nothing known yet
  StatusReport partial;  // the app-mode host's kind of status, the other optional forms
  partial.service = Service{"0.4.33", 7, 0, 0, "release-1"};
  partial.listen = "";
  partial.rendezvous = Rendezvous{};
  partial.agent = Agent{std::nullopt, AgentState::Restarting};
  partial.clients = {Client{1, "", ClientPath::Direct, std::nullopt, 0, 0}};
  partial.mode = HostMode::App;
  partial.permissions = Permissions{PermissionState::Unknown, PermissionState::Granted, {}};
  partial.encoder = Encoder{};
  Config config{8, "0123456789abcdef", {}, {"video.fps"}, {"video.fps"}, false};
  config.values["video.fps"] = 60u;
  config.values["host.listen"] = "0.0.0.0:47989";
  config.values["audio.enabled"] = true;
  config.values["log.dir"] = nullptr;
  config.values["weird"] = nlohmann::json{{"b", 1u}, {"a", nlohmann::json::array({1.5, "x"})}};
  ErrorRecord with_fields = control_error(5, ControlErrorCode::Invalid, "неверные параметры");
  with_fields.fields = std::map<std::string, std::string>{{"video.fps", "invalid_value"},
                                                          {"log.dir", "not_allowed"}};
  ErrorRecord logged = control_error(3, ControlErrorCode::Denied, "недостаточно прав");
  logged.request_name = "SetPin";
  ErrorRecord quoted = control_error(0, ControlErrorCode::Io, "файл \"config.toml\"\n\\");
  ErrorRecord unsupported =
      control_error(1, ControlErrorCode::UnsupportedProto, "версия канала не поддерживается");
  unsupported.supported = std::vector<std::uint32_t>{1, 4294967295u};

  return {
      {HelloAck{1, 1, "0.4.33", AccessLevel::T2, 1, std::nullopt, std::nullopt},
       R"({"type":"HelloAck","id":1,"proto":1,"service_version":"0.4.33","level":"t2","caller_session":1,"console_session":null})"},
      {HelloAck{1, 1, "0.4.33", AccessLevel::T0, 0, 1u, HostMode::App},
       R"({"type":"HelloAck","id":1,"proto":1,"service_version":"0.4.33","level":"t0","caller_session":0,"console_session":1,"mode":"app"})"},
      {Status{4, full},
       R"({"type":"Status","id":4,"service":{"version":"0.4.33","pid":4242,"started_unix":1700000000,"uptime_s":65},)"
       R"("identity":{"device_id":"dev-1","fingerprint":"ZV1-FP"},"listen":"[::1]:47989","direct":true,)"
       R"("rendezvous":{"enabled":true,"server":"rv.example:7301","state":"registered","registered_since_unix":1700000001,"last_heartbeat_unix":1700000002,"error":null},)"
       R"("agent":{"session":2,"state":"running"},"pin_set":true,)"
       R"("clients":[{"session":2,"client_fingerprint":"ZV1-AB","path":"relay","peer_ip":"10.0.0.2","since_unix":1700000000,"duration_s":12},)"
       R"({"session":3,"client_fingerprint":"ZV1-AB","path":"relay","peer_ip":"10.0.0.2","since_unix":1700000000,"duration_s":12}],)"
       R"("mode":"service","permissions":{"screen_recording":"granted","accessibility":"not_determined","downloads":"denied"},)"
       R"("encoder":{"backend":"software","codec":"h264","adapter":"cpu","note":"","chroma":"avc444"}})"},
      {Status{4, empty},
       R"({"type":"Status","id":4,"service":null,"identity":null,"listen":null,"direct":false,"rendezvous":null,"agent":null,"pin_set":false,"clients":[]})"},
      {Status{0, partial},
       R"({"type":"Status","id":0,"service":{"version":"0.4.33","pid":7,"started_unix":0,"uptime_s":0,"build":"release-1"},)"
       R"("identity":null,"listen":"","direct":false,)"
       R"("rendezvous":{"enabled":false,"server":null,"state":"off","registered_since_unix":null,"last_heartbeat_unix":null,"error":null},)"
       R"("agent":{"session":null,"state":"restarting"},"pin_set":false,)"
       R"("clients":[{"session":1,"client_fingerprint":"","path":"direct","peer_ip":null,"since_unix":0,"duration_s":0}],)"
       R"("mode":"app","permissions":{"screen_recording":"unknown","accessibility":"granted"},)"
       R"("encoder":{"backend":"","codec":"","adapter":"","note":""}})"},
      {Subscribed{7}, R"({"type":"Subscribed","id":7})"},
      {config,
       R"({"type":"Config","id":8,"revision":"0123456789abcdef","values":{"audio.enabled":true,"host.listen":"0.0.0.0:47989","log.dir":null,"video.fps":60,"weird":{"a":[1.5,"x"],"b":1}},"overridden":["video.fps"],"live_keys":["video.fps"],"pin_set":false})"},
      {Disconnected{9, 18446744073709551615u},
       R"({"type":"Disconnected","id":9,"session":18446744073709551615})"},
      {PinSet{10}, R"({"type":"PinSet","id":10})"},
      {ConfigApplied{11, "absent", {}, {"video.codec", "audio.enabled"}, {}},
       R"({"type":"ConfigApplied","id":11,"revision":"absent","applied_live":[],"restart_required":["video.codec","audio.enabled"],"overridden":[]})"},
      {logged, R"({"type":"Error","id":3,"code":"denied","message":"недостаточно прав"})"},
      {with_fields,
       R"({"type":"Error","id":5,"code":"invalid","message":"неверные параметры","fields":{"log.dir":"not_allowed","video.fps":"invalid_value"}})"},
      {quoted, R"({"type":"Error","id":0,"code":"io","message":"файл \"config.toml\"\n\\"})"},
      {unsupported,
       R"({"type":"Error","id":1,"code":"unsupported_proto","message":"версия канала не поддерживается","supported":[1,4294967295]})"},
      {ClientConnected{Client{5, "", ClientPath::Direct, std::nullopt, 1, 0}},
       R"({"type":"ClientConnected","client":{"session":5,"client_fingerprint":"","path":"direct","peer_ip":null,"since_unix":1,"duration_s":0}})"},
      {ClientDisconnected{5, DisconnectReason::Shutdown},
       R"({"type":"ClientDisconnected","session":5,"reason":"shutdown"})"},
      {RendezvousChanged{Rendezvous{}},
       R"({"type":"RendezvousChanged","rendezvous":{"enabled":false,"server":null,"state":"off","registered_since_unix":null,"last_heartbeat_unix":null,"error":null}})"},
      {RendezvousChanged{Rendezvous{true, "a:1", RendezvousState::Error, std::nullopt, std::nullopt,
                                    RendezvousFailure::ConnectFailed}},
       R"({"type":"RendezvousChanged","rendezvous":{"enabled":true,"server":"a:1","state":"error","registered_since_unix":null,"last_heartbeat_unix":null,"error":"connect_failed"}})"},
      {AgentChanged{Agent{std::nullopt, AgentState::None}},
       R"({"type":"AgentChanged","agent":{"session":null,"state":"none"}})"},
      {EncoderChanged{std::nullopt}, R"({"type":"EncoderChanged","encoder":null})"},
      {EncoderChanged{Encoder{"nvenc", "hevc", "GPU 0", "n", ""}},
       R"({"type":"EncoderChanged","encoder":{"backend":"nvenc","codec":"hevc","adapter":"GPU 0","note":"n"}})"},
      {ConfigChanged{"00ff", {"auth.pin_hash"}, true},
       R"({"type":"ConfigChanged","revision":"00ff","keys":["auth.pin_hash"],"pin_set":true})"},
      {Lagged{65}, R"({"type":"Lagged","dropped":65})"},
      {PinAttemptsFailed{3, true}, R"({"type":"PinAttemptsFailed","failed":3,"locked":true})"},
      {FilesReceived{2, 7, "Отчёт\t1", 1, 4294967295u, 12345678901},
       R"({"type":"FilesReceived","session":2,"job":7,"name":"Отчёт\t1","items":1,"files":4294967295,"bytes":12345678901})"},
      {ListenChanged{"0.0.0.0:47989", {"192.0.2.7:47989", "[2001:db8::7]:47989"}},
       R"({"type":"ListenChanged","listen":"0.0.0.0:47989","reachable":["192.0.2.7:47989","[2001:db8::7]:47989"]})"},
      {ListenChanged{std::nullopt, {}}, R"({"type":"ListenChanged","listen":null,"reachable":[]})"},
  };
}

}  // namespace zv::control::fixtures
