#include "corvane/app_host/ctl_line.hpp"

#include "zv/control/frame.hpp"
#include "zv/platform/os_error.hpp"
#include "zv/platform/pipe_write.hpp"

namespace corvane::app_host {

namespace ctl = zv::control;

AppHostInput::AppHostInput(zv::platform::UniqueFd pipe, std::uint32_t next_id) noexcept
    : pipe_(std::move(pipe)), next_id_(next_id) {}

bool AppHostInput::is_open() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(pipe_);
}

void AppHostInput::close() {
  zv::platform::UniqueFd taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(pipe_);
  }
}

std::expected<void, CtlLineFailure> AppHostInput::send_line(std::span<const std::uint8_t> line) {
  static constexpr std::uint8_t kLineFeed[] = {'\n'};
  std::lock_guard lock(mu_);
  if (!pipe_) return std::unexpected(CtlLineFailure::no_answer());
  auto written = zv::platform::write_fully(pipe_.get(), line);
  if (written) written = zv::platform::write_fully(pipe_.get(), kLineFeed);
  if (!written)
    return std::unexpected(
        CtlLineFailure::write_failed(zv::platform::os_error_text(written.error())));
  return {};
}

std::expected<void, CtlLineFailure> write_ctl_line(const ctl::Request& request,
                                                   AppHostInput& child) {
  auto frame = ctl::serialize_request(request);
  if (!frame) return std::unexpected(CtlLineFailure::plain(frame.error().message()));
  auto line = ctl::frame_to_line(*frame);
  if (!line) return std::unexpected(CtlLineFailure::plain(line.error().message()));
  auto sent = child.send_line(*line);
  ctl::wipe_and_free_bytes(*line);
  return sent;
}

void send_app_host_quit(AppHostInput& child) {
  const std::uint32_t id = child.take_id();
  if (auto frame = ctl::serialize_quit(id)) {
    if (auto line = ctl::frame_to_line(*frame)) {
      (void)child.send_line(*line);
      ctl::wipe_and_free_bytes(*line);
    }
  }
  child.close();
}

}  // namespace corvane::app_host
