// The envelope and request bytes read by protoc with the schema of zv.rdv.v1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "zv/rendezvous/envelope.hpp"
#include "zv/testing/shared.hpp"

namespace zv::rendezvous {
namespace {

// Writes the bytes to a file, has protoc decode them as the given message and returns its text, or
// nullopt when the command fails. Both files have fixed names in dir and are overwritten by the
// next call, so calls sharing a folder must not overlap.
std::optional<std::string> protoc_decode(const testing::TempDir& dir, const char* type,
                                         const Bytes& bytes) {
  // The temporary stream closes at the end of this statement, so the input is complete before
  // protoc opens it.
  std::ofstream(dir / "in", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const std::string cmd = std::string("protoc --proto_path=") + ZV_SOURCE_DIR +
                          "/zv-proto/tests/data --decode=zv.rdv.v1." + type +
                          " zv_rdv_v1.proto < " + (dir / "in").string() + " > " +
                          (dir / "out").string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(dir / "out");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProtocPeer, EnvelopeAndRequestsDecode) {
  // protoc is an outside tool, so its absence skips the test and does not fail it.
  if (std::system("protoc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is missing";
  testing::TempDir dir;
  identity::Seed seed;
  seed[0] = 1;
  const identity::DeviceIdentity id("/nonexistent/key", seed);
  identity::SpkiFingerprint server;
  const auto body = encode_request(RendezvousRequest{Register{.device_id = 123456789}});
  // The nonce and the time are different numbers, so swapping the two fields would show in the
  // text below.
  const auto env =
      sign_envelope(id, server.bytes, 1'800'000'000'000'123ull, 1'800'000'000'000ull, body);
  const auto text = protoc_decode(dir, "RendezvousEnvelope", encode_envelope(env));
  ASSERT_TRUE(text);
  // The envelope is checked field by field because the key and the signature are binary; for those
  // two only their presence is checked.
  EXPECT_NE(text->find("version: 1\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("nonce: 1800000000000123\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("unix_ms: 1800000000000\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("public_key: "), std::string::npos) << *text;
  EXPECT_NE(text->find("signature: "), std::string::npos) << *text;
  // Compared in full, so an extra field would fail too. protocol: 1 is not set by this test and
  // comes from the default of Register.
  EXPECT_EQ(protoc_decode(dir, "RendezvousRequest", body),
            "register {\n  device_id: 123456789\n  protocol: 1\n}\n");
  EXPECT_EQ(protoc_decode(dir, "RendezvousRequest",
                          encode_request(RendezvousRequest{Heartbeat{.device_id = 5}})),
            "heartbeat {\n  device_id: 5\n}\n");
}

}  // namespace
}  // namespace zv::rendezvous
