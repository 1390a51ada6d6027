// Loading the NVENC runtime through the real loader: the version gate comes before any other
// call, and every member the back end calls must be in the function list.
#include <gtest/gtest.h>

#include "emu.hpp"
#include "zv/codec_sys/runtime.hpp"

namespace zv::codec {
namespace {

using codec_sys::NvencLoadError;

TEST(NvencLoader, EmulatedRuntimeLoadsWithEveryMemberTheBackEndCalls) {
  emu::Runtime rt;
  auto api = codec_sys::load_nvenc_runtime(emu::runtime_file("nvenc").string());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_EQ(api->driver_major, 11u);
  EXPECT_EQ(api->driver_minor, 1u);
  // Looks each required member up by name, so a member added to the required list is covered here
  // without changing the test.
  for (std::string_view m : codec_sys::nvenc_required_members()) {
    EXPECT_NE(codec_sys::nvenc_member(api->functions, m), nullptr) << m;
  }
  // Loading makes this one logged call; no session is opened yet.
  EXPECT_EQ(rt.calls(), std::vector<std::string>{"NvEncodeAPICreateInstance"});
}

// The runtime reports 11.0 against the 11.1 of the build, so a difference in the minor number is
// enough for a refusal. The empty log shows that NvEncodeAPICreateInstance was not reached.
TEST(NvencLoader, OlderApiIsRefusedBeforeTheFunctionListIsAskedFor) {
  emu::Runtime rt;
  auto api = codec_sys::load_nvenc_runtime(emu::runtime_file("nvenc-old").string());
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().kind, NvencLoadError::Kind::DriverTooOld);
  EXPECT_EQ(api.error().message(),
            "драйвер поддерживает NVENC API 11.0, а собрано под 11.1 — обновите драйвер NVIDIA");
  EXPECT_TRUE(rt.calls().empty());
}

// Creating the instance succeeds but leaves one entry null; the load fails at once and names it,
// instead of a later call going through a null pointer.
TEST(NvencLoader, NullMemberIsNamed) {
  emu::Runtime rt;
  auto api = codec_sys::load_nvenc_runtime(emu::runtime_file("nvenc-nofn").string());
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().kind, NvencLoadError::Kind::MissingFunction);
  EXPECT_EQ(api.error().message(),
            "драйвер не предоставил обязательную функцию nvEncGetSequenceParamEx");
}

TEST(NvencLoader, CreateInstanceRefusalIsItsStatus) {
  // The star applies the status to each call of that function; the number 15 must arrive unchanged
  // in the error.
  emu::Runtime rt("status NvEncodeAPICreateInstance * 15\n");
  auto api = codec_sys::load_nvenc_runtime(emu::runtime_file("nvenc").string());
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().kind, NvencLoadError::Kind::ApiStatus);
  EXPECT_EQ(api.error().status, 15u);
}

// No path is passed here, unlike in the tests above, so the runtime has to be found by name.
TEST(NvencLoader, ProcessWideRuntimeIsFoundByItsFileName) {
  emu::Runtime rt;
  const auto& api = codec_sys::nvenc_api();
  ASSERT_TRUE(api.has_value()) << api.error().message();
  EXPECT_TRUE(codec_sys::cuda_api().has_value()) << codec_sys::cuda_api().error();
}

}  // namespace
}  // namespace zv::codec
