#pragma once
// What the emulated NVENC and CUDA runtimes share: the script that steers their answers and
// the call log they append to, both files named through the environment.
//
//   ZV_NVENC_EMU_SCRIPT  lines "key value…", read again on every call:
//     status <call> <n|*> <status>  the n-th call (1-based, counted per process since the
//                                   environment last named another script file) of <call>, or
//                                   every call, answers <status> (a CUDA call: its CUresult)
//     null_handle 1                 nvEncOpenEncodeSessionEx succeeds with a null handle
//     guids H264 HEVC AV1 {…}      the codec GUIDs in the driver's order (default: H264 HEVC)
//     guids_written <n>             nvEncGetEncodeGUIDs writes at most n entries
//     cap <number> <value>          a capability's answer for every codec
//     cap_<codec> <number> <value>  the same for one codec (H264, HEVC, AV1)
//     preset_rc_flags <word>        the rate-control flag word of every preset configuration
//     preset_h264_flags <word>      the H.264 flag word, preset_hevc_flags the HEVC one
//     last_error <text>             nvEncGetLastErrorString's text (\xNN for any byte)
//   The encode path (pictures counted from 1 per session; "<key> <n>" for every picture, or
//   "<key> <picture> <n>" for one):
//     delay_ms …                    the picture completes that long after its submission
//     busy_polls …                  doNotWait locks answer LOCK_BUSY that many times first
//     report_slices …               sub-frame polls reveal at most that many slices
//     need_more_input <picture>     that submission answers NV_ENC_ERR_NEED_MORE_INPUT
//     bad_offsets decreasing|oversize|zero   reported slice offsets made inconsistent
//     null_bitstream 1, empty_bitstream 1    the lock reports no bytes
//     fail_unlock <unlock> <status>  that unlock of the session (counted from 1) fails
//   ZV_NVENC_EMU_LOG     every call is appended as one line: its name, then details.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zv_emu {

struct Script {
  std::vector<std::vector<std::string>> lines;
  std::string path;  // the file it was read from

  static Script read(const char* variable = "ZV_NVENC_EMU_SCRIPT") {
    Script s;
    const char* path = std::getenv(variable);
    if (path == nullptr) return s;
    s.path = path;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (!w.empty()) s.lines.push_back(std::move(w));
    }
    return s;
  }
  const std::vector<std::string>* find(const std::string& key) const {
    for (const auto& l : lines) {
      if (l[0] == key) return &l;
    }
    return nullptr;
  }
  std::uint64_t number(const std::string& key, std::uint64_t fallback) const {
    const auto* l = find(key);
    return l != nullptr && l->size() > 1 ? std::strtoull((*l)[1].c_str(), nullptr, 0) : fallback;
  }
  // The rest of a line after its key, as written.
  std::string text(const std::string& key) const {
    const auto* l = find(key);
    if (l == nullptr) return {};
    std::string out;
    for (std::size_t i = 1; i < l->size(); ++i) out += (i > 1 ? " " : "") + (*l)[i];
    return out;
  }
  // The scripted status of the n-th call of `call`, or 0.
  std::uint32_t status_of(const std::string& call, std::uint64_t n) const {
    for (const auto& l : lines) {
      if (l.size() == 4 && l[0] == "status" && l[1] == call &&
          (l[2] == "*" || std::strtoull(l[2].c_str(), nullptr, 0) == n)) {
        return static_cast<std::uint32_t>(std::strtoul(l[3].c_str(), nullptr, 0));
      }
    }
    return 0;
  }
};

inline std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

inline void log_call(const std::string& line, const char* variable = "ZV_NVENC_EMU_LOG") {
  const char* path = std::getenv(variable);
  if (path == nullptr) return;
  std::lock_guard lock(log_mutex());
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

// Counts the calls of each name: this one's number, from 1. A script file of another name
// (the next test's) starts the counts again, so a test that runs after others in one process
// numbers its calls from 1 too.
inline std::uint64_t count_call(const std::string& call, const std::string& script_path) {
  static std::mutex m;
  static std::map<std::string, std::uint64_t> counts;
  static std::string counted_for;
  std::lock_guard lock(m);
  if (script_path != counted_for) {
    counts.clear();
    counted_for = script_path;
  }
  return ++counts[call];
}

// Counts the calls of each name and answers the scripted status of this one.
inline std::uint32_t scripted_status(const Script& s, const std::string& call) {
  return s.status_of(call, count_call(call, s.path));
}

}  // namespace zv_emu
