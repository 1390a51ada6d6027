// The Intel encode path on the emulated runtime: the frame pool and its allocator, the input
// paths, surfaces, the submit and sync protocol, references, parameter sets, and the streams
// read back by ffmpeg.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "vpl_rig.hpp"
#include "zv/codec/bitstream.hpp"

namespace zv::codec {
namespace {

using vplemu::Delivered;
using vplemu::intel_adapter;
using vplemu::Lines;
using vplemu::small_config;
using VplEncode = vplemu::VplRig;

// Follows a picture from session creation to the decoded stream: creation settles on a texture
// pool or system memory, an input is converted into a free surface, submitted with its reference
// list, synchronised and handed to a sink as slices. The rig's script makes the emulated runtime
// return chosen statuses or hold surfaces, and its log shows what was submitted. The index
// stored_input names the surface with the latest picture and ties ordinary encodes to re-encodes.
// The input path is fixed at creation, so environment variables are set before it. Reference
// lists, unit framing, plane copies and sink adapters are also tested without a session.
constexpr std::uint16_t kExternal = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE;

// The last two arguments choose system memory and the mode. Mode 0 asks for render targets and
// mode 1 for decoder targets; when the device refuses the wanted kind, each falls back to the
// other, and creation fails once both are refused.
TEST_F(VplEncode, VideoMemoryPoolBoundToTheFrameDevice) {
  auto rt = vpl_session_init(small_config(), intel_adapter(), device_, false, 0);
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_EQ(rt->handle, device_.get());
  EXPECT_EQ(rt->param.IOPattern, MFX_IOPATTERN_IN_VIDEO_MEMORY);
  ASSERT_TRUE(rt->pool);
  EXPECT_EQ(rt->pool->mem_type, kVplMemRenderTarget);
  ASSERT_EQ(rt->pool->textures.size(), 3u);  // NumFrameSuggested 3
  const FrameTexture& t = *rt->pool->textures[0];
  EXPECT_EQ(t.width(), 320u);
  // 180 lies between 11 × 16 = 176 and 12 × 16 = 192, so the texture has 12 rows more than the
  // picture.
  EXPECT_EQ(t.height(), 192u);  // rounded up to 16
  EXPECT_EQ(t.data()[0], 0);
  // 128 is neutral chroma. Rows of the padding that no picture covers would turn green if chroma
  // were left at zero.
  EXPECT_EQ(t.uv_plane()[0], 128);
  ASSERT_EQ(rt->surfaces.size(), 3u);
  EXPECT_EQ(rt->surfaces[1]->Data.MemType, kVplMemRenderTarget | kExternal);
  // The id is one more than the index here, surface 1 holding 2, so it cannot index pool->textures
  // directly.
  EXPECT_EQ(rt->surfaces[1]->Data.MemId, reinterpret_cast<mfxMemId>(2));
  // A surface in video memory has no CPU pointer; the runtime reaches the texture through MemId
  // and the allocator.
  EXPECT_EQ(rt->surfaces[1]->Data.Y, nullptr);
  EXPECT_TRUE(rt->pixel_csc);
  EXPECT_EQ(rt->pool_views.size(), 3u);
  // Empty while the wanted path works; after a fallback it holds the reason, as the refused render
  // target case below shows.
  EXPECT_EQ(rt->csc_text, "");

  auto dec = vpl_session_init(small_config(), intel_adapter(), device_, false, 1);
  ASSERT_TRUE(dec) << dec.error().message();
  EXPECT_EQ(dec->pool->mem_type, kVplMemDecoderTarget);
  EXPECT_EQ(dec->surfaces[0]->Data.MemType, kVplMemDecoderTarget | kExternal);
  EXPECT_FALSE(dec->pixel_csc);

  // Decoder targets refused: the compute mode falls back to render targets (0x20).
  device_->refuse_bind_for_test(capture::kBindShaderResource);
  auto fallback = vpl_session_init(small_config(), intel_adapter(), device_, false, 1);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->pool->mem_type, kVplMemRenderTarget);
  EXPECT_EQ(fallback->surfaces[0]->Data.MemType, kVplMemRenderTarget | kExternal);

  // Render targets refused: mode 0 opens on decoder targets, without the pixel shader.
  device_->refuse_bind_for_test(capture::kBindRenderTarget);
  // Each refusal replaces the one before it. Shader resource textures are allowed again here,
  // otherwise this session would have no kind of pool left.
  auto no_rt = vpl_session_init(small_config(), intel_adapter(), device_, false, 0);
  ASSERT_TRUE(no_rt) << no_rt.error().message();
  EXPECT_EQ(no_rt->pool->mem_type, kVplMemDecoderTarget);
  EXPECT_EQ(no_rt->csc_text, "текстуры render target не созданы");
  EXPECT_FALSE(no_rt->pixel_csc);

  device_->refuse_bind_for_test(capture::kBindRenderTarget | capture::kBindShaderResource);
  // With both kinds refused there is no silent move to system memory: the caller gets the texture
  // creation error.
  auto none = vpl_session_init(small_config(), intel_adapter(), device_, false, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, VplError::Kind::Gpu);
  EXPECT_EQ(none.error().csc.gpu.kind, GpuError::Kind::TextureCreate);
  EXPECT_EQ(none.error().csc.gpu.what, "NV12-вход vpl");
  device_->refuse_bind_for_test(0);

  auto no_device = vpl_session_init(small_config(), intel_adapter(), nullptr, false, 0);
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error().text, "вход из видеопамяти без устройства");
  // Asking for system memory outweighs the mode: no pool is made although mode 1 is passed, and
  // surfaces carry real CPU pointers.
  auto system = vpl_session_init(small_config(), intel_adapter(), device_, true, 1);
  ASSERT_TRUE(system);
  EXPECT_FALSE(system->pool);
  EXPECT_EQ(system->param.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
  EXPECT_NE(system->surfaces[0]->Data.Y, nullptr);
}

// A null environment value means the variable is unset, which is not the same as an empty one. The
// last two fields are searched for as substrings, so a row may give just the part that tells its
// path from the others.
struct PathCase {
  const char* name;
  const char* system_env;
  const char* compute_env;
  const char* input;  // what the runtime read
  const char* line;   // the input-path line
};

TEST_F(VplEncode, StreamsFromEveryInputPathDecodeWithTheirPictures) {
  ZV_VPL_REQUIRE_FFMPEG();
  // Both variables act on the exact text "1" alone: "1 " with a trailing space and "yes" leave the
  // default path in place, and their rows expect that path's line.
  const PathCase cases[] = {
      {"render target", nullptr, nullptr, "input=video",
       "текстуры render target, CSC — преобразование цвета на CPU прямо в кадр пула"},
      {"compute", nullptr, "1", "input=video",
       "текстуры decoder target, CSC — преобразование цвета на CPU и копия в пул "
       "(ZV_VPL_COMPUTE_CSC=1)"},
      {"compute, not exactly 1", nullptr, "1 ", "input=video", "преобразование цвета на CPU прямо"},
      {"system memory", "1", nullptr, "input=system",
       "вход кадра — системная память (чтение NV12 и копия через CPU): ZV_VPL_SYSTEM_INPUT=1"},
      {"system memory, a word", "yes", nullptr, "input=video",
       "поверхности рантайма из пула устройства кадров"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty script restores default behaviour and starts a new log; without it the count of
    // Encode lines below would include those of earlier cases.
    script("");
    c.system_env ? ::setenv("ZV_VPL_SYSTEM_INPUT", c.system_env, 1)
                 : ::unsetenv("ZV_VPL_SYSTEM_INPUT");
    c.compute_env ? ::setenv("ZV_VPL_COMPUTE_CSC", c.compute_env, 1)
                  : ::unsetenv("ZV_VPL_COMPUTE_CSC");
    Lines lines;
    const EncoderConfig cfg = small_config();
    auto enc = vpl_encoder_new(cfg, intel_adapter(), device_, false);
    ASSERT_TRUE(enc) << enc.error().message();
    EXPECT_EQ(lines.matching(c.line).size(), 1u) << c.line;
    Delivered out;
    constexpr std::uint32_t kFrames = 6;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      auto s = vpl_encode_texture(*enc, desktop(cfg.width, cfg.height, f), f, 0, out.sink());
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->idr, f == 0);
      EXPECT_GT(s->bytes, 0u);
    }
    EXPECT_EQ(enc->frames_out, kFrames);
    EXPECT_TRUE(out.slices[0].keyframe);
    EXPECT_EQ(out.slices.back().frame_id, kFrames - 1);
    const auto encoded = log_lines("Encode ");
    ASSERT_EQ(encoded.size(), kFrames);
    EXPECT_NE(encoded[0].find(c.input), std::string::npos) << encoded[0];
    if (std::string_view(c.input) == "input=system") {
      // NV12 takes 12 bits per pixel, so a frame is 320 × 180 × 3 / 2 = 86,400 bytes and six make
      // 518,400. The padding rows of the surface are not counted.
      EXPECT_EQ(enc->copied_bytes, std::uint64_t{kFrames} * 320 * 180 * 3 / 2);
    }
    const auto pictures = decode(out.bytes(), cfg.width, cfg.height);
    ASSERT_EQ(pictures.size(), kFrames);
    // The first picture stands alone as an IDR; the last one ends the chain of predicted pictures,
    // where an error carried from frame to frame would have grown most.
    for (std::uint32_t f : {0u, kFrames - 1}) {
      const auto q = testing::psnr(
          vplemu::desktop_reference(cfg.width, cfg.height, cfg.width, cfg.height, f), pictures[f]);
      EXPECT_GE(q.all, 38.0) << "frame " << f << " Y " << q.y << " U " << q.u << " V " << q.v;
    }
  }
}

TEST_F(VplEncode, LargerSourcesAreCutSmallerAndForeignOnesRefused) {
  ZV_VPL_REQUIRE_FFMPEG();
  const EncoderConfig cfg = small_config();
  auto enc = vpl_encoder_new(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(enc) << enc.error().message();
  Delivered out;
  // 320 × 200 into a 320 × 180 encoder: its top 180 rows.
  for (std::uint32_t f = 0; f < 2; ++f) {
    auto s = vpl_encode_texture(*enc, desktop(320, 200, f), f, 0, out.sink());
    ASSERT_TRUE(s) << s.error().message();
  }
  const auto pictures = decode(out.bytes(), 320, 180);
  ASSERT_EQ(pictures.size(), 2u);
  // The reference is cut the same way, from a 320 × 200 desktop to 320 × 180. A scaled picture or
  // one cut from the bottom would not match it.
  const auto q = testing::psnr(vplemu::desktop_reference(320, 200, 320, 180, 1), pictures[1]);
  EXPECT_GE(q.all, 38.0);

  // Refused input must not touch the stored picture, since a later re-encode would otherwise send
  // something that was never accepted.
  const std::optional<std::uint16_t> stored = enc->stored_input;
  auto small = vpl_encode_texture(*enc, desktop(320, 178, 2), 2, 0, out.sink());
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, VplError::Kind::Gpu);
  EXPECT_EQ(small.error().csc.gpu.kind, GpuError::Kind::FrameSize);
  auto other = FrameDevice::create();
  auto foreign = create_bgra_texture(*other, 320, 180).value();
  auto f = vpl_encode_texture(*enc, foreign, 2, 0, out.sink());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().csc.gpu.kind, GpuError::Kind::ForeignDevice);
  EXPECT_EQ(enc->stored_input, stored);
  // Just the two good frames were submitted, so size and device are checked before the runtime
  // sees anything.
  EXPECT_EQ(log_lines("Encode ").size(), 2u);
}

// Walks through the choice of surface: a free one other than the stored one comes first, then the
// stored one if it is free, then Busy. A re-encode must also find a surface, and moves the picture
// when its own is held.
TEST_F(VplEncode, FreeSurfacesStoredInputAndReencodes) {
  script("surfaces 3\n");
  const EncoderConfig cfg = small_config();
  auto made = vpl_encoder_new(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made) << made.error().message();
  VplEncoder& enc = *made;
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 0), 0, 0, out.sink()));
  EXPECT_EQ(enc.stored_input, 0);
  // The stored surface is skipped while another is free.
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 1), 1, 0, out.sink()));
  EXPECT_EQ(enc.stored_input, 1);
  // Every other surface held by the runtime: the stored one is reused.
  enc.surfaces[0]->Data.Locked = 1;
  enc.surfaces[2]->Data.Locked = 1;
  // Surfaces 0 and 2 are locked, so the stored surface 1 is all that is left. Overwriting it is
  // allowed because the new picture replaces the stored one.
  EXPECT_EQ(vpl_find_free_surface(enc), 1);
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 2), 2, 0, out.sink()));
  EXPECT_EQ(enc.stored_input, 1);
  // All held: Busy, nothing changed, nothing submitted.
  enc.surfaces[1]->Data.Locked = 1;
  // Counted just before the attempt, so that an equal count afterwards proves the Busy frame never
  // reached the runtime.
  const auto submitted = log_lines("Encode ").size();
  auto busy = vpl_encode_texture(enc, desktop(320, 180, 3), 3, 0, out.sink());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, VplError::Kind::Busy);
  EXPECT_EQ(busy.error().text, "все поверхности заняты рантаймом");
  EXPECT_EQ(enc.stored_input, 1);
  EXPECT_EQ(log_lines("Encode ").size(), submitted);
  EXPECT_EQ(enc.frames_out, 3u);

  // A re-encode while the runtime holds the stored surface copies it and moves there.
  enc.surfaces[0]->Data.Locked = 0;
  // Surfaces 1 and 2 are still locked and 1 holds the picture, so the copy can go nowhere but to
  // 0. Frame number 3 is used again because the Busy attempt produced nothing.
  auto again = vpl_reencode_input(enc, 3, 0, out.sink());
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  EXPECT_EQ(enc.stored_input, 0);
  EXPECT_EQ(enc.pool->textures[0]->size_bytes(), enc.pool->textures[1]->size_bytes());
  // Compares the full texture size, so the padding rows have to be copied along with the picture.
  EXPECT_EQ(std::memcmp(enc.pool->textures[0]->data(), enc.pool->textures[1]->data(),
                        enc.pool->textures[0]->size_bytes()),
            0);
  // Surface 0 now holds the picture and is free, so it is submitted in place and the index does
  // not move.
  auto second = vpl_reencode_input_alt(enc, 4, 0, out.sink());
  ASSERT_TRUE(second);
  EXPECT_EQ(enc.stored_input, 0);
  const auto lines = log_lines("Encode ");
  EXPECT_NE(lines.back().find("frame=4"), std::string::npos);

  VplEncoder fresh = std::move(*vpl_encoder_new(cfg, intel_adapter(), device_, false));
  auto nothing = vpl_reencode_input(fresh, 0, 0, out.sink());
  // A new encoder has no stored picture. The call succeeds and returns false, which callers must
  // tell apart from an error.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// Holding surface 0 forces the re-encode into surface 1, which shows the CPU copy between the two
// buffers.
TEST_F(VplEncode, SystemMemoryReencodeCopiesTheHeldBuffer) {
  ::setenv("ZV_VPL_SYSTEM_INPUT", "1", 1);
  auto made = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
  ASSERT_TRUE(made);
  VplEncoder& enc = *made;
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(enc, desktop(320, 180, 0), 0, 0, out.sink()));
  const std::uint64_t copied = enc.copied_bytes;
  enc.surfaces[0]->Data.Locked = 1;
  ASSERT_TRUE(vpl_reencode_input(enc, 1, 0, out.sink()));
  EXPECT_EQ(enc.stored_input, 1);
  // A re-encode copies and counts the whole surface buffer, padding included, whereas a fresh
  // picture counts its visible bytes alone.
  EXPECT_EQ(enc.copied_bytes, copied + enc.surface_bytes);
  EXPECT_EQ(
      std::memcmp(enc.surface_memory[0].get(), enc.surface_memory[1].get(), enc.surface_bytes), 0);
}

TEST_F(VplEncode, BusyRetriesBufferedFramesAndStatuses) {
  const EncoderConfig cfg = small_config(320, 180, 60);
  // The first number in a script is the call it applies to, 2 being the second frame. For busy the
  // next number is how many times submission is turned away: 100 still ends in success, 101 passes
  // the limit. Submission statuses -17 and -15 differ in outcome, the former losing the session
  // and the latter being a plain failed call.
  struct Case {
    const char* script;
    VplError::Kind kind;  // BadConfig stands for success here
    const char* text;
  } cases[] = {
      {"busy 2 100\n", VplError::Kind::BadConfig, ""},
      {"busy 2 101\n", VplError::Kind::Busy, "GPU занят дольше 100 мс"},
      {"encode_status 2 -17\n", VplError::Kind::SessionLost, "EncodeFrameAsync"},
      {"encode_status 2 -15\n", VplError::Kind::CallFailed, "EncodeFrameAsync"},
      {"sync_status 2 -13\n", VplError::Kind::SessionLost, "SyncOperation"},
      {"sync_status 2 1\n", VplError::Kind::SessionLost, "SyncOperation (таймаут 1 с)"},
      {"bitstream_overflow 1\n", VplError::Kind::BadConfig, "битстрим вне буфера"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script("");
    auto made = vpl_encoder_new(cfg, intel_adapter(), device_, false);
    ASSERT_TRUE(made);
    Delivered out;
    // The good first frame matters: a lost session on a first frame can be remembered for the
    // whole process and would move the encoders of later cases to another input path.
    ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 0), 0, 0, out.sink()));
    script(c.script);
    const std::size_t before = out.slices.size();
    auto s = vpl_encode_texture(*made, desktop(320, 180, 1), 1, 0, out.sink());
    if (std::string_view(c.text).empty()) {
      ASSERT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, c.kind) << s.error().message();
    EXPECT_EQ(s.error().text, c.text);
    // Slices are handed over after the whole frame has succeeded, so a consumer never has to take
    // back part of one.
    EXPECT_EQ(out.slices.size(), before);  // nothing of a failed frame reaches the sink
    // The picture was already in surface 1 when the call failed, so it stays stored and can be
    // encoded again.
    EXPECT_EQ(made->stored_input, 1);
    // The encoder stays usable.
    script("");
    EXPECT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 2), 2, 0, out.sink()));
  }

  // MORE_DATA: the runtime keeps the frame; no synchronisation.
  script("");
  auto made = vpl_encoder_new(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made);
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 0), 0, 0, out.sink()));
  script("encode_status 2 -10\n");
  auto kept = vpl_encode_texture(*made, desktop(320, 180, 1), 1, 0, out.sink());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->buffered, 1);
  EXPECT_EQ(kept->slices, 0);
  // The script call also emptied the log, so the sync of frame 0 is gone from it and any Sync line
  // would belong to the buffered frame.
  EXPECT_EQ(log_lines("Sync").size(), 0u);
  EXPECT_EQ(out.slices.size(), 1u);
  // Counts frames delivered, not frames submitted: two went in and one came out.
  EXPECT_EQ(made->frames_out, 1u);
}

TEST_F(VplEncode, SurfacesTheRuntimeKeepsLocked) {
  // Each surface stays held for one frame after its own: the encoder alternates.
  script("surfaces 2\nlock_frames 1\n");
  auto made = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
  ASSERT_TRUE(made);
  Delivered out;
  for (std::uint32_t f = 0; f < 4; ++f) {
    ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, f), f, 0, out.sink())) << f;
    // Frames 0, 1, 2, 3 use surfaces 0, 1, 0, 1: surface 0 is held during frame 1 and is free
    // again when frame 2 looks for one.
    EXPECT_EQ(made->stored_input, f % 2) << f;
  }
  // Held for two frames: the third picture finds every surface locked.
  script("surfaces 2\nlock_frames 2\n");
  auto held = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
  ASSERT_TRUE(held);
  ASSERT_TRUE(vpl_encode_texture(*held, desktop(320, 180, 0), 0, 0, out.sink()));
  ASSERT_TRUE(vpl_encode_texture(*held, desktop(320, 180, 1), 1, 0, out.sink()));
  // Surface 0 is still held from frame 0 and surface 1 from frame 1, so frame 2 has nowhere to go.
  // The state checked below stays as frame 1 left it.
  auto busy = vpl_encode_texture(*held, desktop(320, 180, 2), 2, 0, out.sink());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, VplError::Kind::Busy);
  EXPECT_EQ(held->stored_input, 1);
  EXPECT_EQ(held->frames_out, 2u);
}

// With the last argument true the encoder takes NV12 that is already packed. Work is split in two:
// vpl_encode_view submits and returns a record of the submission, and vpl_sync_frame waits on it
// and delivers the slices.
TEST_F(VplEncode, PackedViews) {
  auto made = vpl_encoder_new(small_config(), intel_adapter(), device_, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->mode, 2);
  auto none = vpl_encode_view(*made, nullptr, 0, 0, false, 0, false, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "view: нет упакованного входа");
  auto small = create_nv12_texture(*device_, 320, 178).value();
  // Two rows short of 180. The check is against the picture size, not the 192 rows of a pool
  // texture, as the 320 × 180 view below is accepted.
  auto wrong = vpl_encode_view(*made, small, 0, 0, false, 0, false, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "NV12 view (320, 178) меньше поверхности энкодера 320x180");
  auto exact = create_nv12_texture(*device_, 320, 180).value();
  auto sub = vpl_encode_view(*made, exact, 0, 7, true, 0, false, 0);
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_TRUE(sub->idr);
  Delivered out;
  ASSERT_TRUE(vpl_sync_frame(*made, *sub, out.sink()));
  EXPECT_FALSE(out.slices.empty());

  // System memory takes a view of exactly the encoder's size.
  ::setenv("ZV_VPL_SYSTEM_INPUT", "1", 1);
  auto system = vpl_encoder_new(small_config(), intel_adapter(), device_, true);
  ASSERT_TRUE(system);
  auto larger = create_nv12_texture(*device_, 320, 184).value();
  auto refused = vpl_encode_view(*system, larger, 0, 0, false, 0, false, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "NV12 view (320, 184) меньше поверхности энкодера 320x180");
  auto copied = vpl_encode_view(*system, exact, 0, 0, false, 0, false, 0);
  ASSERT_TRUE(copied) << copied.error().message();
  // 86,400 bytes is one picture, so the refused view before it added nothing to the count.
  EXPECT_EQ(system->copied_bytes, 320u * 180 * 3 / 2);
  ASSERT_TRUE(vpl_sync_frame(*system, *copied, out.sink()));
}

TEST_F(VplEncode, TimeStampsOnTheNinetyKilohertzClock) {
  // The stamp is frame × 90,000 / fps: frame 3 gives 4,500 at 60 fps. A rate of 0 counts as 1,
  // which avoids a division by zero and gives 270,000.
  for (std::uint32_t fps : {60u, 0u}) {
    script("");
    auto made = vpl_encoder_new(small_config(320, 180, fps), intel_adapter(), device_, false);
    ASSERT_TRUE(made);
    Delivered out;
    ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 3), 3, 0, out.sink()));
    const auto l = log_lines("Encode ");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find(fps == 60 ? " ts=4500 " : " ts=270000 "), std::string::npos) << l[0];
    // The sum is 1 + 64 + 128. The first submission is an IDR although its frame number is 3, so
    // the choice does not rest on the number.
    EXPECT_NE(l[0].find(" type=193 "), std::string::npos) << l[0];  // I | REF | IDR
  }
}

// The process-wide memory of a failed first frame never clears: each case runs in a child
// process of its own.
TEST_F(VplEncode, StatusOneOnTheFirstFrameLeavesTheProcessMemory) {
  // The threadsafe style starts the test binary again for the child instead of just forking, so
  // the child does not inherit flags set by tests that ran earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Checks made in the child do not count in the parent, so the outcome is folded into the exit
  // code. A sync status of 1 loses the session, yet neither process-wide flag may be set.
  EXPECT_EXIT(
      {
        script("sync_status 1 1\n");
        auto made = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
        Delivered out;
        auto s = vpl_encode_texture(*made, desktop(320, 180, 0), 0, 0, out.sink());
        const bool ok = !s && s.error().kind == VplError::Kind::SessionLost &&
                        s.error().status == 1 && !vpl_render_target_failed() &&
                        !vpl_video_memory_failed();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The scripted failure hits the first submission of each encoder in turn. The first moves the
// process from render targets to decoder targets, the second from there to system memory. On those
// two paths the error becomes SessionLost, so that the caller builds a new encoder; on the third
// the same status stays CallFailed, since no other path is left.
TEST_F(VplEncode, FailedFirstFramesMoveLaterEncodersToOtherPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int step = 0;
        auto fail = [&](bool bad) {
          // The exit code is 10 plus the step, so a failure in the third stage ends with 12 and
          // can be told from a normal exit with 0.
          if (bad) {
            std::fprintf(stderr, "step %d failed\n", step);
            std::_Exit(10 + step);
          }
        };
        script("encode_status 1 -3\n");
        Lines lines;
        Delivered out;
        auto first = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
        fail(!first || first->pool->mem_type != kVplMemRenderTarget);
        ++step;
        auto s1 = vpl_encode_texture(*first, desktop(320, 180, 0), 0, 0, out.sink());
        fail(s1 || s1.error().kind != VplError::Kind::SessionLost || !vpl_render_target_failed() ||
             vpl_video_memory_failed());
        fail(lines.matching("vpl: первый кадр из пула render target не закодирован").size() != 1);
        ++step;
        auto second = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
        fail(!second || second->mode != 1);
        fail(lines.matching("(render target отказал на первом кадре ранее в этом процессе)")
                 .size() != 1);
        ++step;
        auto s2 = vpl_encode_texture(*second, desktop(320, 180, 0), 0, 0, out.sink());
        fail(s2 || s2.error().kind != VplError::Kind::SessionLost || !vpl_video_memory_failed());
        ++step;
        auto third = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
        fail(!third || !third->system_input);
        fail(lines
                 .matching("системная память (чтение NV12 и копия через CPU): видеопамять "
                           "отказала на первом кадре ранее в этом процессе")
                 .size() != 1);
        ++step;
        // System memory is outside the rule: the error stays as it was.
        auto s3 = vpl_encode_texture(*third, desktop(320, 180, 0), 0, 0, out.sink());
        fail(s3 || s3.error().kind != VplError::Kind::CallFailed);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Slots 0 and 1 hold long-term frames. Slot 2 is a note for one frame: marking sets it, the next
// plain frame prefers the noted picture, and vpl_ltr_after_frame then clears it. The list has to
// be built before the slots are updated, because it reads the state from before the frame.
TEST(VplReferences, ListsOfThePartsExamples) {
  VplLtrSlots slots{};
  slots[0] = {true, 40};
  // An IDR with LTR in use becomes long-term reference 0: no reject, slots cleared, 0 = new.
  const std::uint64_t idr_flags = vpl_mark_flags(0);
  auto idr = vpl_build_ref_list_ctrl(idr_flags, 50, true, slots);
  ASSERT_TRUE(idr);
  EXPECT_EQ(idr->LongTermRefList[0].FrameOrder, 50u);
  // Slot 0 still holds 40, but an IDR drops all earlier references by itself, so nothing has to be
  // rejected.
  EXPECT_EQ(idr->RejectedRefList[0].FrameOrder, static_cast<mfxU32>(MFX_FRAMEORDER_UNKNOWN));
  EXPECT_EQ(idr->NumRefIdxL0Active, 0);
  EXPECT_EQ(idr->Header.BufferSz, 1068u);
  // Returns true when the frame became a long-term reference. Plain frames and frames that use a
  // slot return false below.
  EXPECT_TRUE(vpl_ltr_after_frame(slots, true, 0, false, 0, 50, true));
  EXPECT_EQ(slots[0], (VplLtrSlot{true, 50}));
  EXPECT_FALSE(slots[1].valid);
  EXPECT_FALSE(slots[2].valid);

  // Marking frame 100 into slot 1 that holds 60.
  slots = {};
  slots[0] = {true, 50};
  slots[1] = {true, 60};
  auto mark = vpl_build_ref_list_ctrl(vpl_mark_flags(1), 100, false, slots);
  ASSERT_TRUE(mark);
  // The old holder of the slot must be released by name, or the runtime would keep both 60 and 100
  // as long-term pictures.
  EXPECT_EQ(mark->RejectedRefList[0].FrameOrder, 60u);
  EXPECT_EQ(mark->LongTermRefList[0].FrameOrder, 100u);
  EXPECT_TRUE(vpl_ltr_after_frame(slots, true, 1, false, 0, 100, false));
  EXPECT_EQ(slots[1], (VplLtrSlot{true, 100}));
  EXPECT_EQ(slots[2], (VplLtrSlot{true, 100}));
  // The next plain frame prefers 100 as its only reference.
  auto next = vpl_build_ref_list_ctrl(0, 101, false, slots);
  ASSERT_TRUE(next);
  // Limiting the active references to one turns the preference for 100 into a restriction: the
  // frame cannot predict from anything else.
  EXPECT_EQ(next->NumRefIdxL0Active, 1);
  EXPECT_EQ(next->PreferredRefList[0].FrameOrder, 100u);
  EXPECT_EQ(next->LongTermRefList[0].FrameOrder, static_cast<mfxU32>(MFX_FRAMEORDER_UNKNOWN));
  EXPECT_FALSE(vpl_ltr_after_frame(slots, false, 0, false, 0, 101, false));
  EXPECT_FALSE(slots[2].valid);
  // The frame after that has no list.
  EXPECT_FALSE(vpl_build_ref_list_ctrl(0, 102, false, slots));
  // Use of a valid slot wins over a mark.
  auto use = vpl_build_ref_list_ctrl(vpl_mark_flags(0) | vpl_use_flags(1), 103, false, slots);
  // Slot 1 holds 100 and is used, while the request to mark slot 0 is dropped: no long-term entry
  // is made for 103.
  ASSERT_TRUE(use);
  EXPECT_EQ(use->PreferredRefList[0].FrameOrder, 100u);
  EXPECT_EQ(use->LongTermRefList[0].FrameOrder, static_cast<mfxU32>(MFX_FRAMEORDER_UNKNOWN));
  EXPECT_FALSE(vpl_ltr_after_frame(slots, true, 0, true, 1, 103, false));
}

TEST_F(VplEncode, LongTermReferencesReachTheRuntime) {
  EncoderConfig cfg = small_config();
  cfg.ltr_slots = 2;
  auto made = vpl_encoder_new(cfg, intel_adapter(), device_, false);
  ASSERT_TRUE(made);
  Delivered out;
  ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 0), 40, vpl_mark_flags(0), out.sink()));
  ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 1), 41, 0, out.sink()));
  ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 2), 42, vpl_mark_flags(1), out.sink()));
  made->force_idr = true;  // an IDR is long-term reference 0, whatever was asked
  // The request to use slot 1, which holds 42, is overridden: the IDR makes 42 unusable and takes
  // slot 0 itself.
  ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 3), 43, vpl_use_flags(1), out.sink()));
  ASSERT_TRUE(vpl_encode_texture(*made, desktop(320, 180, 4), 44, vpl_use_flags(0), out.sink()));
  const auto l = log_lines("Encode ");
  ASSERT_EQ(l.size(), 5u);
  // At 30 fps a frame lasts 3,000 ticks, so frame 40 is stamped 120,000. A dash marks an empty
  // list.
  EXPECT_NE(l[0].find("type=193 ts=120000 pref=- rej=- ltr=40 active=0"), std::string::npos)
      << l[0];
  // Type 66 is P plus REF, 2 + 64. The active field is absent because no list was attached: an
  // IDR, unlike an ordinary mark, leaves no preference for the next frame.
  EXPECT_NE(l[1].find("type=66 ts=123000 pref=- rej=- ltr=- input"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find("pref=- rej=- ltr=42 active=0"), std::string::npos) << l[2];
  EXPECT_NE(l[3].find("type=193 ts=129000 pref=- rej=- ltr=43 active=0"), std::string::npos)
      << l[3];
  EXPECT_NE(l[4].find("pref=43 rej=- ltr=- active=1"), std::string::npos) << l[4];
  // Slot 1 was filled by frame 42 and emptied by the IDR at 43; keeping it valid would let a later
  // frame ask for a picture the decoder has dropped.
  EXPECT_FALSE(made->ltr_slots[1].valid);
  EXPECT_EQ(made->ltr_slots[0], (VplLtrSlot{true, 43}));
}

// A unit that already begins with a three or four byte start code is copied as it is, and others
// get 0, 0, 0, 1 in front. An empty unit adds nothing, and {0, 0, 2} shows that two leading zeros
// are not enough to count as a start code.
TEST(VplParameterSets, AnnexBUnits) {
  struct Case {
    std::vector<std::uint8_t> unit, out;
  } cases[] = {
      {{}, {}},
      {{0x67}, {0, 0, 0, 1, 0x67}},
      {{0, 1}, {0, 0, 0, 1, 0, 1}},
      {{0, 0, 1}, {0, 0, 1}},
      {{0, 0, 2}, {0, 0, 0, 1, 0, 0, 2}},
      {{0, 0, 1, 0x67}, {0, 0, 1, 0x67}},
      {{0, 0, 0, 1, 0x68}, {0, 0, 0, 1, 0x68}},
      {{0x67, 0x42, 0, 0x1f}, {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    vpl_append_annexb_unit(out, c.unit);
    EXPECT_EQ(out, c.out) << c.unit.size() << " bytes";
  }
}

TEST_F(VplEncode, ParameterSetsWithAndWithoutStartCodes) {
  // The second script makes the runtime return the sets bare, and the result must have the same
  // form in both cases.
  for (const char* s : {"", "spspps_start_codes 0\n"}) {
    script(s);
    auto made = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
    ASSERT_TRUE(made);
    auto sets = vpl_parameter_sets(*made);
    ASSERT_TRUE(sets) << sets.error().message();
    const auto units = split_nal_units(sets->span(), VideoCodec::H264);
    ASSERT_EQ(units.size(), 2u) << s;
    // In H.264 type 7 is the SPS and type 8 the PPS. The order matters, since a PPS refers to its
    // SPS.
    EXPECT_EQ(units[0].nal_type, 7);
    EXPECT_EQ(units[1].nal_type, 8);
    EXPECT_EQ((*sets)[0], 0);
    EXPECT_EQ((*sets)[3], 1);
  }
  // A session whose encoder is gone.
  auto made = vpl_encoder_new(small_config(), intel_adapter(), device_, false);
  ASSERT_TRUE(made);
  made->session.api->MFXVideoENCODE_Close(made->session.session);
  // Matches the flag to the session closed on the line before, so the encoder does not count as
  // open any longer.
  made->initialised = false;
  auto lost = vpl_parameter_sets(*made);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, VplError::Kind::SessionLost);
  EXPECT_EQ(lost.error().text, "GetVideoParam(SPSPPS)");
}

TEST(VplSurfaceCopy, Nv12IntoASurfaceBuffer) {
  // 4 × 4 source with pitch 8 into a 16 × 16 surface.
  std::vector<std::uint8_t> src(8 * 6);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  // The filler 0xee shows which bytes the copy leaves alone.
  std::vector<std::uint8_t> dst(16 * 16 * 3 / 2, 0xee);
  ASSERT_TRUE(
      vpl_copy_nv12_to_surface(src.data(), src.size(), 8, 4, 4, dst.data(), dst.size(), 16, 16));
  EXPECT_EQ(dst[16 + 3], src[8 + 3]);
  // Column 4 lies past the picture width. The source has padding bytes there, and they must not be
  // carried over.
  EXPECT_EQ(dst[16 + 4], 0xee);
  // Chroma starts after all 16 surface rows, not after the 4 picture rows: destination byte 256 +
  // 16 + 2 = 274 takes source byte 32 + 8 + 2 = 42.
  EXPECT_EQ(dst[16 * 16 + 16 + 2], src[8 * 4 + 8 + 2]);
  // Whole rows are required on both sides. The source needs 8 × 6 = 48 bytes, so 47 are refused
  // even though the last row uses just 4 of its 8 bytes.
  struct Case {
    const char* what;
    std::size_t src_len, dst_len;
    std::uint32_t pitch, w, h, dp, dh;
  } refused[] = {
      {"destination too short", src.size(), dst.size(), 8, 4, 4, 16, 2},
      {"destination too narrow", src.size(), dst.size(), 8, 4, 4, 2, 16},
      {"pitch below width", src.size(), dst.size(), 2, 4, 4, 16, 16},
      {"source too small", src.size() - 1, dst.size(), 8, 4, 4, 16, 16},
      {"destination buffer too small", src.size(), dst.size() - 1, 8, 4, 4, 16, 16},
  };
  for (const Case& c : refused) {
    std::vector<std::uint8_t> d(dst.size(), 0x11);
    EXPECT_FALSE(vpl_copy_nv12_to_surface(src.data(), c.src_len, c.pitch, c.w, c.h, d.data(),
                                          c.dst_len, c.dp, c.dh))
        << c.what;
    // The arguments are checked before the first write, so a refusal leaves the destination as it
    // was.
    EXPECT_EQ(d[0], 0x11) << c.what;
  }
}

}  // namespace
}  // namespace zv::codec

namespace zv::codec {
namespace {

CodedSlice slice_of(std::size_t bytes, std::uint64_t produced, bool keyframe) {
  CodedSlice s;
  s.data = SharedBytes(std::vector<std::uint8_t>(bytes, 1));
  s.produced_ns = produced;
  s.keyframe = keyframe;
  return s;
}

TEST(VplSliceSinks, AdaptersForwardAndRecord) {
  std::vector<CodedSlice> got;
  const SliceSink inner = [&](CodedSlice s) { got.push_back(std::move(s)); };
  auto latest = std::make_shared<std::uint64_t>(5);
  // The time kept is the largest seen: it starts at 5, goes to 9, and the later slice stamped 7
  // does not pull it back. The flag passed as true is written into each slice that is forwarded.
  SliceSink paused = vpl_latest_time_sink(latest, inner, true);
  paused(slice_of(3, 9, false));
  paused(slice_of(3, 7, false));
  EXPECT_EQ(*latest, 9u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].aux_paused);
  vpl_latest_time_sink(latest, inner, false)(slice_of(1, 20, false));
  EXPECT_EQ(*latest, 20u);
  EXPECT_FALSE(got.back().aux_paused);

  auto collected = std::make_shared<std::vector<CodedSlice>>();
  vpl_collector_sink(collected)(slice_of(2, 1, false));
  ASSERT_EQ(collected->size(), 1u);
  // The input slice had no aux flag; the collector sets it, so what it gathers can be sent on as
  // aux output.
  EXPECT_TRUE((*collected)[0].aux);
  EXPECT_EQ(got.size(), 3u);  // not forwarded
  vpl_discard_sink()(slice_of(2, 1, false));

  // Both counters stop at their maximum instead of wrapping: 254 goes to 255 and stays there, and
  // 4,294,967,290 gains 4 and then just 1 of the next 4. A wrapped count would make a large frame
  // look tiny.
  auto count = std::make_shared<std::uint8_t>(254);
  auto bytes = std::make_shared<std::uint32_t>(4294967290u);
  SliceSink counting = vpl_counting_sink(count, bytes, inner);
  counting(slice_of(4, 1, false));
  counting(slice_of(4, 1, false));
  EXPECT_EQ(*count, 255);
  EXPECT_EQ(*bytes, 4294967295u);
  auto key = std::make_shared<bool>(false);
  SliceSink keyed = vpl_keyframe_or_sink(key, inner);
  keyed(slice_of(1, 1, true));
  keyed(slice_of(1, 1, false));
  // The second slice is no keyframe, so the flag is combined by OR and not overwritten by the
  // latest slice.
  EXPECT_TRUE(*key);
  // Three slices from the time sinks, two from counting and two from keyed; the collector and the
  // discard sink passed nothing on.
  EXPECT_EQ(got.size(), 7u);
}

}  // namespace
}  // namespace zv::codec
