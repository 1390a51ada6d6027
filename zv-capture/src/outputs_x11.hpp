#pragma once
// Output enumeration over an open X display connection (the duplication keeps its own).
#include "zv/capture/outputs.hpp"
#include "zv/platform/x11_display.hpp"

namespace zv::capture {

std::expected<OutputList, CaptureError> enumerate_outputs(platform::x11::Connection& conn,
                                                          bool select, std::uint8_t display);
std::expected<OutputInfo, CaptureError> select_output(platform::x11::Connection& conn,
                                                      std::uint8_t display);

}  // namespace zv::capture
