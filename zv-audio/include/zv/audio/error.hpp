#pragma once
// The error of the audio library: six kinds, each with a fixed display text.
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::audio {

struct AudioError {
  enum class Kind : std::uint8_t {
    Device = 0,  // "аудиоустройство: {}"
    DeviceBusy = 1,  // "аудиоустройство занято (эксклюзивный режим?): {}"
    FormatUnsupported = 2,  // "формат устройства не поддержан: {}"
    Opus = 3,               // "Opus: {}: код {}"
    Resampler = 4,          // "ресемплер: {}"
    Settings = 5,           // "настройка звука: {}"
  };
  Kind kind = Kind::Device;
  // The context of every kind; for Opus the name of the libopus function or request.
  std::string text;
  std::int32_t opus_code = 0;  // Opus only: the libopus error code

  static AudioError device(std::string text) { return {Kind::Device, std::move(text), 0}; }
  static AudioError busy(std::string text) { return {Kind::DeviceBusy, std::move(text), 0}; }
  static AudioError format(std::string text) {
    return {Kind::FormatUnsupported, std::move(text), 0};
  }
  static AudioError opus(std::string name, std::int32_t code) {
    return {Kind::Opus, std::move(name), code};
  }
  static AudioError resampler(std::string text) { return {Kind::Resampler, std::move(text), 0}; }
  static AudioError settings(std::string text) { return {Kind::Settings, std::move(text), 0}; }

  // The display text of the kind with its context.
  std::string message() const;
  bool operator==(const AudioError&) const = default;
};

// The refusal of a change of the default device `name`: a device error "<name>: смена
// устройства по умолчанию не поддержана".
AudioError error_from_text(std::string_view name);

}  // namespace zv::audio
