#pragma once
// What the video sender takes from the agent pipe: encoded slices with their frame block
// (stamps already on the service's clock) and Opus frames.
#include "ipc/msg.hpp"

namespace zv::host::service {

using ipc::AudioFrame;
using ipc::EncodedSlice;
using ipc::FrameBlock;
namespace slice_flag = ipc::slice_flag;
namespace frame_flag = ipc::frame_flag;

}  // namespace zv::host::service
