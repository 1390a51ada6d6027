// A stand-in for the NVIDIA management library with the entry points the host uses. Its
// answers come from a script file named by ZV_FAKE_NVML_SCRIPT, read again on every call so
// a test can change them between calls; every call that changes something is appended to the
// file named by ZV_FAKE_NVML_LOG.
//
// Script lines are "key value"; missing keys take the defaults below.
//   devices 1            count of devices          count_rc / init_rc / handle_rc / by_bus_rc
//   bus0 0000:01:00.0    bus id of device 0        bus1 …, legacy_bus 1 (in the legacy field)
//   name …  driver …     texts                     max 2100, max_rc; app_default 1500, …_rc
//   mem_current 7001     current memory clock      mem_current_rc
//   mem_clocks 7001,5001 supported memory clocks   mem_clocks_rc, gfx_rc
//   gfx_7001 2100,1500   graphics clocks at 7001
//   list_claim N         every list query answers INSUFFICIENT_SIZE claiming N entries
//   lock_rc / reset_rc   results of locking and resetting; lock_delay_ms slows locking
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Device {
  int index;
};
Device g_devices[2] = {{0}, {1}};

std::map<std::string, std::string> script() {
  std::map<std::string, std::string> s;
  const char* path = std::getenv("ZV_FAKE_NVML_SCRIPT");
  if (!path) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    s[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return s;
}

std::string get(const std::map<std::string, std::string>& s, const std::string& key,
                const std::string& fallback) {
  auto it = s.find(key);
  return it == s.end() ? fallback : it->second;
}

int num(const std::map<std::string, std::string>& s, const std::string& key, int fallback) {
  auto it = s.find(key);
  return it == s.end() ? fallback : std::atoi(it->second.c_str());
}

std::vector<unsigned> list(const std::string& text) {
  std::vector<unsigned> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty())
      out.push_back(static_cast<unsigned>(std::strtoul(item.c_str(), nullptr, 10)));
  return out;
}

void note(const std::string& line) {
  const char* path = std::getenv("ZV_FAKE_NVML_LOG");
  if (!path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string bus_of(const std::map<std::string, std::string>& s, int index) {
  return get(s, "bus" + std::to_string(index), index == 0 ? "0000:01:00.0" : "0000:02:00.0");
}

void copy_text(const std::string& text, char* out, unsigned length) {
  if (length == 0) return;
  std::memset(out, 0, length);
  std::memcpy(out, text.data(), text.size() < length ? text.size() : length);
}

int answer_list(const std::map<std::string, std::string>& s, const std::string& values, int rc,
                unsigned* count, unsigned* out) {
  if (rc != 0) return rc;
  if (s.count("list_claim")) {
    *count = static_cast<unsigned>(num(s, "list_claim", 0));
    return 7;
  }
  const auto v = list(values);
  if (*count < v.size()) {
    *count = static_cast<unsigned>(v.size());
    return 7;
  }
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  *count = static_cast<unsigned>(v.size());
  return 0;
}

struct PciInfo {
  char bus_id_legacy[16];
  unsigned domain, bus, device, pci_device_id, pci_subsystem_id;
  char bus_id[32];
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nvmlInit_v2() {
  const auto s = script();
  const int rc = num(s, "init_rc", 0);
  note(rc == 0 ? "init" : "init " + std::to_string(rc));
  return rc;
}

__attribute__((visibility("default"))) int nvmlShutdown() {
  note("shutdown");
  return 0;
}

__attribute__((visibility("default"))) const char* nvmlErrorString(int code) {
  switch (code) {
    case 0:
      return "Success";
    case 3:
      return "Not Supported";
    case 4:
      return "Insufficient Permissions";
    case 6:
      return "Not Found";
    case 15:
      return "GPU is lost";
    case 42:
      return "";
    default:
      return "Unknown Error";
  }
}

__attribute__((visibility("default"))) int nvmlSystemGetDriverVersion(char* out, unsigned length) {
  copy_text(get(script(), "driver", "555.42.02"), out, length);
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetCount_v2(unsigned* count) {
  const auto s = script();
  if (int rc = num(s, "count_rc", 0)) return rc;
  *count = static_cast<unsigned>(num(s, "devices", 1));
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned index,
                                                                         void** device) {
  const auto s = script();
  if (int rc = num(s, "handle_rc", 0)) return rc;
  if (index >= static_cast<unsigned>(num(s, "devices", 1)) || index > 1) return 2;
  *device = &g_devices[index];
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByPciBusId_v2(const char* bus,
                                                                            void** device) {
  const auto s = script();
  if (int rc = num(s, "by_bus_rc", 0)) {
    note(std::string("by_bus ") + bus + " " + std::to_string(rc));
    return rc;
  }
  const int n = num(s, "devices", 1);
  for (int i = 0; i < n && i < 2; ++i) {
    if (bus_of(s, i) == bus) {
      note(std::string("by_bus ") + bus);
      *device = &g_devices[i];
      return 0;
    }
  }
  note(std::string("by_bus ") + bus + " 6");
  return 6;
}

__attribute__((visibility("default"))) int nvmlDeviceGetName(void* device, char* out,
                                                             unsigned length) {
  (void)device;
  copy_text(get(script(), "name", "NVIDIA Fake RTX"), out, length);
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetPciInfo_v3(void* device, PciInfo* pci) {
  const auto s = script();
  const std::string bus = bus_of(s, static_cast<Device*>(device)->index);
  std::memset(pci, 0, sizeof *pci);
  if (num(s, "legacy_bus", 0))
    copy_text(bus, pci->bus_id_legacy, sizeof pci->bus_id_legacy);
  else
    copy_text(bus, pci->bus_id, sizeof pci->bus_id);
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetMaxClockInfo(void* device, int type,
                                                                     unsigned* mhz) {
  (void)device;
  const auto s = script();
  if (type != 0) return 2;
  if (int rc = num(s, "max_rc", 0)) return rc;
  *mhz = static_cast<unsigned>(num(s, "max", 2100));
  return 0;
}

__attribute__((visibility("default"))) int nvmlDeviceGetClock(void* device, int type, int id,
                                                              unsigned* mhz) {
  (void)device;
  const auto s = script();
  if (type == 0 && id == 2) {
    if (int rc = num(s, "app_default_rc", 0)) return rc;
    *mhz = static_cast<unsigned>(num(s, "app_default", 1500));
    return 0;
  }
  if (type == 2 && id == 0) {
    if (int rc = num(s, "mem_current_rc", 0)) return rc;
    *mhz = static_cast<unsigned>(num(s, "mem_current", 7001));
    return 0;
  }
  return 2;
}

#ifndef ZV_FAKE_NVML_NO_MEMORY_CLOCKS
__attribute__((visibility("default"))) int nvmlDeviceGetSupportedMemoryClocks(void* device,
                                                                              unsigned* count,
                                                                              unsigned* out) {
  (void)device;
  const auto s = script();
  note("mem_clocks");
  return answer_list(s, get(s, "mem_clocks", "7001"), num(s, "mem_clocks_rc", 0), count, out);
}
#endif

__attribute__((visibility("default"))) int nvmlDeviceGetSupportedGraphicsClocks(void* device,
                                                                                unsigned mem,
                                                                                unsigned* count,
                                                                                unsigned* out) {
  (void)device;
  const auto s = script();
  note("gfx_clocks " + std::to_string(mem));
  return answer_list(s, get(s, "gfx_" + std::to_string(mem), ""), num(s, "gfx_rc", 0), count, out);
}

__attribute__((visibility("default"))) int nvmlDeviceSetGpuLockedClocks(void* device, unsigned lo,
                                                                        unsigned hi) {
  const auto s = script();
  if (int ms = num(s, "lock_delay_ms", 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const int rc = num(s, "lock_rc", 0);
  note("lock " + bus_of(s, static_cast<Device*>(device)->index) + " " + std::to_string(lo) + " " +
       std::to_string(hi) + (rc ? " " + std::to_string(rc) : ""));
  return rc;
}

#ifndef ZV_FAKE_NVML_NO_RESET
__attribute__((visibility("default"))) int nvmlDeviceResetGpuLockedClocks(void* device) {
  const auto s = script();
  const int rc = num(s, "reset_rc", 0);
  note("reset " + bus_of(s, static_cast<Device*>(device)->index) +
       (rc ? " " + std::to_string(rc) : ""));
  return rc;
}
#endif

}  // extern "C"
