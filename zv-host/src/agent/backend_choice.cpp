#include "agent/backend_choice.hpp"

#include <fmt/format.h>

#include <array>

#include "agent/display_state.hpp"
#include "agent/openh264_stage.hpp"
#include "zv/app/config.hpp"
#include "zv/app/log.hpp"
#include "zv/codec/adapters.hpp"
#include "zv/codec/vpl/probe.hpp"

namespace zv::host::agent {

namespace lg = app::log;

namespace {

constexpr std::string_view kTarget = "zv_host";

constexpr std::array<std::string_view, 4> kAutoOrder{"nvenc", "amf", "vpl", "software"};

std::string_view setting_word(app::EncoderBackend b) {
  return app::words::backend[static_cast<std::size_t>(b)];
}

// The text a failure contributes to the final error.
std::string failure_detail(const StageError& e) {
  return e.kind == StageError::Kind::Capture ? e.capture.message() : e.detail;
}

bool permanently_absent(const StageError& e) {
  return e.kind == StageError::Kind::NoEncoder && e.permanent;
}

}  // namespace

BackendChoice backend_choice_from_config(const app::ResolvedConfig& config, std::uint32_t width,
                                         std::uint32_t height) {
  BackendChoice c;
  c.backend = config.encoder.backend;
  c.params = stage_params_from_config(config, width, height);
  c.vpl_ltr_offer = config.video.ltr != app::LtrMode::Off ? 2 : 0;
  c.pacer_queue_ms = config.transport.pacer_queue_ms;
  c.intel_avc444 = config.encoder.intel_avc444;
  c.slice_output = config.encoder.slice_output;
  return c;
}

std::span<const std::string_view> backend_order(app::EncoderBackend backend) {
  const std::span<const std::string_view> all(kAutoOrder);
  switch (backend) {
    case app::EncoderBackend::Auto:
      return all;
    case app::EncoderBackend::Nvenc:
      return all.subspan(0, 1);
    case app::EncoderBackend::Amf:
      return all.subspan(1, 1);
    case app::EncoderBackend::Vpl:
      return all.subspan(2, 1);
    case app::EncoderBackend::Software:
      return all.subspan(3, 1);
  }
  return all;
}

std::string backend_order_text(app::EncoderBackend backend) {
  return fmt::format("{}", fmt::join(backend_order(backend), " → "));
}

StageError no_encoder_from(std::span<const BackendFailure> failures) {
  if (failures.size() == 1) {
    return StageError::no_encoder(failure_detail(failures[0].error),
                                  permanently_absent(failures[0].error));
  }
  std::string detail;
  bool permanent = true;
  for (const BackendFailure& f : failures) {
    if (!detail.empty()) detail += "; ";
    detail += f.backend + " — " + failure_detail(f.error);
    permanent = permanent && permanently_absent(f.error);
  }
  return StageError::no_encoder(std::move(detail), permanent);
}

StageCreators StageCreators::system() {
  StageCreators c;
  c.nvenc = [](StageDevices d, StageParams p, NvencTuning t) {
    return create_nvenc_stage(std::move(d), std::move(p), t);
  };
  c.amf = [](StageDevices d, StageParams p, AmfTuning t) {
    return create_amf_stage(std::move(d), std::move(p), t);
  };
  c.vpl = [](StageDevices d, StageParams p, std::uint8_t ltr, std::uint32_t queue_ms, bool avc444) {
    return create_vpl_stage(std::move(d), std::move(p), ltr, queue_ms, avc444);
  };
  c.software = [](StageDevices d, StageParams p, std::uint32_t queue_ms) -> StageCreation {
    auto s = create_openh264_stage(std::move(d), std::move(p), queue_ms);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::move(*s);
  };
  return c;
}

std::optional<runtime::EdgeThread> start_vpl_preprobe(const codec::AdapterDesc& adapter,
                                                      app::EncoderBackend backend) {
  if (adapter.vendor_id != 0x8086) {
    ZV_INFO(kTarget, "vpl: адаптер захвата не Intel — проба Quick Sync пропущена");
    return std::nullopt;
  }
  if (backend == app::EncoderBackend::Nvenc || backend == app::EncoderBackend::Amf) {
    ZV_INFO(kTarget, "vpl: бэкенд задан конфигом — проба Quick Sync пропущена");
    return std::nullopt;
  }
  if (backend == app::EncoderBackend::Vpl) {
    codec::vpl_log_probe_result(codec::vpl_probe_caps(adapter));
    return std::nullopt;
  }
  // The probe makes a bounded number of runtime calls, so it is not interrupted: the owner
  // waits for it when it drops the thread.
  auto thread = runtime::EdgeThread::start({.name = "vpl-probe"}, [adapter] {
    codec::vpl_log_probe_result(codec::vpl_probe_caps(adapter));
  });
  if (!thread) {
    ZV_INFO(kTarget, "vpl: поток пробы не запущен", lg::text("error", thread.error().message()));
    return std::nullopt;
  }
  return std::move(*thread);
}

std::expected<ChosenStage, StageError> choose_encoder_stage(const StageDevices& devices,
                                                            const BackendChoice& choice,
                                                            const StageCreators& creators) {
  const std::string order = backend_order_text(choice.backend);
  const std::string_view setting = setting_word(choice.backend);
  std::optional<runtime::EdgeThread> probe;
  if (auto adapter = codec::adapter_of_device(*devices.device)) {
    // Status reports name the capture adapter (the Intel creator adds why it refused a size).
    publish_encoder_identity(adapter->name, "");
    ZV_INFO(kTarget,
            "энкодер: адаптер захвата " + codec::fmt_adapter_desc(*adapter) + "; порядок проб",
            lg::text("backend", setting), lg::text("order", order));
    probe = start_vpl_preprobe(*adapter, choice.backend);
  } else {
    ZV_INFO(kTarget, "энкодер: адаптер захвата не определён; порядок проб",
            lg::text("backend", setting), lg::text("order", order),
            lg::text("error", adapter.error()));
  }

  std::vector<BackendFailure> failures;
  for (const std::string_view name : backend_order(choice.backend)) {
    StageCreation created;
    if (name == "nvenc") {
      created =
          creators.nvenc(devices, choice.params, read_nvenc_two_pass_env(choice.slice_output));
    } else if (name == "amf") {
      created =
          creators.amf(devices, choice.params, AmfTuning{.slice_output = choice.slice_output});
    } else if (name == "vpl") {
      created = creators.vpl(devices, choice.params, choice.vpl_ltr_offer, choice.pacer_queue_ms,
                             choice.intel_avc444);
    } else {
      // A hardware back end that is there but failed for a reason that may pass is not
      // papered over with software encoding.
      const bool all_absent = std::all_of(failures.begin(), failures.end(), [](const auto& f) {
        return permanently_absent(f.error);
      });
      if (!all_absent) {
        ZV_WARN(kTarget, "энкодер: аппаратный отказал временно — программный не пробую");
        break;
      }
      StageParams p = choice.params;
      if (choice.backend == app::EncoderBackend::Software)
        p.requested_chroma = codec::ChromaMode::Yuv420;
      created = creators.software(devices, p, choice.pacer_queue_ms);
    }
    if (created) {
      // The codec the stage encodes, which a software stage may have chosen for itself.
      const StreamFormat format = (*created)->stream_format();
      ZV_INFO(kTarget, "энкодер выбран", lg::text("backend", name),
              lg::field("rejected_before", failures.size()),
              lg::text("codec", format.codec == codec::VideoCodec::Hevc ? "hevc" : "h264"));
      ChosenStage chosen;
      chosen.stream = format;
      chosen.stage = std::move(*created);
      chosen.order_name = std::string(name);
      chosen.vpl_probe = std::move(probe);
      return chosen;
    }
    ZV_INFO(kTarget, "энкодер недоступен", lg::text("backend", name),
            lg::text("error", created.error().message()));
    failures.push_back({std::string(name), std::move(created.error())});
  }
  return std::unexpected(no_encoder_from(failures));
}

StreamDescriptionCodes stream_description_codes(const StreamFormat& stream) {
  StreamDescriptionCodes c;
  c.codec = stream.codec == codec::VideoCodec::Hevc ? 2 : 1;
  c.chroma_format = stream.chroma == codec::ChromaMode::Yuv444 ? 2 : 1;
  return c;
}

}  // namespace zv::host::agent
