#include "zv/platform/graphics_adapters.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xcb/dri3.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "zv/platform/whole_file.hpp"
#include "zv/toml/toml.hpp"

namespace zv::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> unsigned_of(const toml::Value& v, std::uint64_t max) {
  if (!v.is_integer() || v.as_integer().negative) return std::nullopt;
  const toml::uint128 m = v.as_integer().magnitude;
  if (m > max) return std::nullopt;
  return static_cast<std::uint64_t>(m);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::optional<std::uint32_t> hex_file(const fs::path& p) {
  auto text = read_whole_file(p);
  if (!text) return std::nullopt;
  const std::string t = trimmed(*text);
  char* end = nullptr;
  const unsigned long v = std::strtoul(t.c_str(), &end, 16);
  if (t.empty() || end == nullptr || *end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

struct Simulated {
  std::mutex mutex;
  std::optional<AdapterTable> table;
};

Simulated& simulated() {
  static Simulated s;
  return s;
}

AdapterTable from_env_file(const char* path) {
  AdapterTable t;
  auto text = read_whole_file(path);
  if (!text) {
    t.error =
        fmt::format("ZV_TEST_ADAPTERS: не удалось прочитать {}: {}", path, text.error().message());
    return t;
  }
  auto parsed = parse_adapter_table(*text);
  if (!parsed) {
    t.error = fmt::format("ZV_TEST_ADAPTERS: {}: {}", path, parsed.error());
    return t;
  }
  if (!parsed->drm_rule) return std::move(*parsed);
  // The real rule over the file's tree, with the file's DRI3 answer or the X server's own.
  const DrmRule& rule = *parsed->drm_rule;
  const char* display = std::getenv("DISPLAY");
  AdapterTable real = read_drm_adapters(
      rule.root, rule.x_device ? std::expected<std::string, std::string>(*rule.x_device)
                               : x_dri3_device(display != nullptr ? display : ""));
  real.dispatch = std::move(parsed->dispatch);
  real.drm_rule = rule;
  return real;
}

// "major:minor" of a device number: two decimal numbers of at most 7 digits.
std::optional<std::pair<unsigned, unsigned>> device_number(std::string_view text) {
  const std::size_t colon = text.find(':');
  auto number = [](std::string_view d) -> std::optional<unsigned> {
    if (d.empty() || d.size() > 7) return std::nullopt;
    unsigned v = 0;
    for (char ch : d) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    return v;
  };
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, colon));
  const auto minor = number(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// The PCI function of a sysfs device entry, resolved through its links; none when a link
// dangles.
std::optional<fs::path> function_of(const fs::path& device_link) {
  std::error_code ec;
  fs::path p = fs::canonical(device_link, ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::expected<AdapterTable, std::string> parse_adapter_table(std::string_view toml_text) {
  auto doc = toml::parse(toml_text);
  if (!doc) return std::unexpected("не TOML: " + doc.error().message);
  AdapterTable t;
  const toml::Table& root = doc->root;
  if (const toml::Value* list = root.find("adapter")) {
    if (!list->is_array()) return std::unexpected("adapter должен быть списком таблиц [[adapter]]");
    for (const toml::Value& item : list->as_array().items) {
      const std::size_t i = t.adapters.size();
      if (!item.is_table()) return std::unexpected(fmt::format("adapter #{} не таблица", i));
      const toml::Table& a = item.as_table();
      GraphicsAdapter g;
      const toml::Value* name = a.find("name");
      if (name == nullptr || !name->is_string()) {
        return std::unexpected(fmt::format("adapter #{}: нет строки name", i));
      }
      g.name = name->as_string();
      for (const auto& [key, slot] :
           {std::pair{"vendor_id", &g.vendor_id}, std::pair{"device_id", &g.device_id}}) {
        const toml::Value* v = a.find(key);
        auto n = v != nullptr ? unsigned_of(*v, 0xFFFF) : std::nullopt;
        if (!n) return std::unexpected(fmt::format("adapter #{}: {} — число 0..0xffff", i, key));
        *slot = static_cast<std::uint32_t>(*n);
      }
      if (const toml::Value* d = a.find("driver")) {
        if (!d->is_string())
          return std::unexpected(fmt::format("adapter #{}: driver не строка", i));
        g.driver = d->as_string();
      }
      g.luid_low = static_cast<std::uint32_t>(0x1000 + i);
      if (const toml::Value* v = a.find("luid_low")) {
        auto n = unsigned_of(*v, 0xFFFFFFFF);
        if (!n) return std::unexpected(fmt::format("adapter #{}: luid_low — число u32", i));
        g.luid_low = static_cast<std::uint32_t>(*n);
      }
      if (const toml::Value* v = a.find("luid_high")) {
        auto n = unsigned_of(*v, 0x7FFFFFFF);
        if (!n) return std::unexpected(fmt::format("adapter #{}: luid_high — число 0..2^31-1", i));
        g.luid_high = static_cast<std::int32_t>(*n);
      }
      for (const auto& [key, slot] :
           {std::pair{"vpl_key", &g.vpl_key}, std::pair{"media_sdk_key", &g.media_sdk_key},
            std::pair{"driver_store", &g.driver_store}}) {
        if (const toml::Value* v = a.find(key)) {
          if (!v->is_string())
            return std::unexpected(fmt::format("adapter #{}: {} не строка", i, key));
          slot->value = v->as_string();
        }
        const std::string err_key = std::string(key) + "_error";
        if (const toml::Value* v = a.find(err_key)) {
          if (!v->is_string() || v->as_string().empty())
            return std::unexpected(fmt::format("adapter #{}: {} не строка", i, err_key));
          slot->error = v->as_string();
        }
      }
      t.adapters.push_back(std::move(g));
    }
  }
  if (const toml::Value* list = root.find("dispatch")) {
    if (!list->is_array())
      return std::unexpected("dispatch должен быть списком таблиц [[dispatch]]");
    for (const toml::Value& item : list->as_array().items) {
      const std::size_t i = t.dispatch.size();
      if (!item.is_table()) return std::unexpected(fmt::format("dispatch #{} не таблица", i));
      const toml::Table& d = item.as_table();
      DispatchRecord r;
      for (const auto& [key, slot] :
           {std::pair{"vendor_id", &r.vendor_id}, std::pair{"device_id", &r.device_id},
            std::pair{"merit", &r.merit}}) {
        if (const toml::Value* v = d.find(key)) {
          auto n = unsigned_of(*v, 0xFFFFFFFF);
          if (!n) return std::unexpected(fmt::format("dispatch #{}: {} — число u32", i, key));
          *slot = static_cast<std::uint32_t>(*n);
        }
      }
      if (const toml::Value* v = d.find("path")) {
        if (!v->is_string()) return std::unexpected(fmt::format("dispatch #{}: path не строка", i));
        r.path = v->as_string();
      }
      t.dispatch.push_back(std::move(r));
    }
  }
  if (const toml::Value* r = root.find("drm_root")) {
    if (!r->is_string() || r->as_string().empty())
      return std::unexpected("drm_root — путь к дереву вида sysfs");
    if (!t.adapters.empty() || root.find("frame_device") != nullptr)
      return std::unexpected("drm_root не задаётся вместе с [[adapter]] и frame_device");
    t.drm_rule = DrmRule{r->as_string(), std::nullopt};
    if (const toml::Value* x = root.find("x_device")) {
      if (!x->is_string()) return std::unexpected("x_device — строка вида \"226:0\"");
      t.drm_rule->x_device = x->as_string();
    }
  } else if (root.find("x_device") != nullptr) {
    return std::unexpected("x_device задаётся только вместе с drm_root");
  }
  if (const toml::Value* f = root.find("frame_device")) {
    auto n = unsigned_of(*f, 0xFFFF);
    if (!n || *n >= t.adapters.size()) {
      return std::unexpected("frame_device — индекс адаптера из списка [[adapter]]");
    }
    t.frame_device = static_cast<std::size_t>(*n);
  }
  return t;
}

std::expected<std::string, std::string> x_dri3_device(const std::string& display) {
  const std::string shown = display.empty() ? std::string("(DISPLAY не задан)") : display;
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  struct Closer {
    xcb_connection_t* c;
    ~Closer() { xcb_disconnect(c); }
  } closer{c};
  if (xcb_connection_has_error(c) != 0)
    return std::unexpected(fmt::format("X-сервер {} не открылся", shown));
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_dri3_id);
  if (ext == nullptr || ext->present == 0)
    return std::unexpected(
        fmt::format("у X-сервера {} нет устройства DRI3 (расширения нет)", shown));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0 || it.data == nullptr)
    return std::unexpected(fmt::format("у X-сервера {} нет экрана {}", shown, screen_number));
  xcb_generic_error_t* error = nullptr;
  xcb_dri3_open_reply_t* reply = xcb_dri3_open_reply(c, xcb_dri3_open(c, it.data->root, 0), &error);
  if (reply == nullptr) {
    const int code = error != nullptr ? error->error_code : 0;
    std::free(error);
    return std::unexpected(
        fmt::format("X-сервер {} не отдал устройство DRI3 (ошибка X {})", shown, code));
  }
  const int fd = reply->nfd >= 1 ? xcb_dri3_open_reply_fds(c, reply)[0] : -1;
  std::free(reply);
  if (fd < 0)
    return std::unexpected(fmt::format("X-сервер {} ответил DRI3 без дескриптора", shown));
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("устройство DRI3 X-сервера {} не символьное", shown));
  return fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
}

AdapterTable read_drm_adapters(const fs::path& sys_root,
                               const std::expected<std::string, std::string>& x_device) {
  AdapterTable t;
  const fs::path drm_folder = sys_root / "class" / "drm";
  std::vector<std::optional<fs::path>> functions;  // per adapter
  std::vector<std::pair<unsigned long, fs::path>> nodes;
  std::error_code ec;
  for (fs::directory_iterator it(drm_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    char* tail = nullptr;
    const unsigned long n = std::strtoul(name.c_str() + 7, &tail, 10);
    if (tail == name.c_str() + 7 || *tail != '\0') continue;
    nodes.emplace_back(n, it->path());
  }
  std::sort(nodes.begin(), nodes.end());
  for (const auto& [n, path] : nodes) {
    auto vendor = hex_file(path / "device" / "vendor");
    auto device = hex_file(path / "device" / "device");
    if (!vendor || !device) continue;
    GraphicsAdapter g;
    g.vendor_id = *vendor;
    g.device_id = *device;
    g.render_node = "/dev/dri/" + path.filename().string();
    g.driver_store.value = std::string(kSystemLibraryFolder);
    std::error_code lec;
    const fs::path driver = fs::read_symlink(path / "device" / "driver", lec);
    g.name = fmt::format("{} ({})", path.filename().string(),
                         lec ? std::string("драйвер неизвестен") : driver.filename().string());
    // The node's device number "major:minor" is unique while the machine runs.
    unsigned major = 0, minor = 0;
    if (auto dev = read_whole_file(path / "dev");
        dev && std::sscanf(dev->c_str(), "%u:%u", &major, &minor) == 2) {
      g.luid_low = (major << 20) | (minor & 0xFFFFF);
    } else {
      g.luid_low = static_cast<std::uint32_t>(n);
    }
    t.adapters.push_back(std::move(g));
    functions.push_back(function_of(path / "device"));
  }
  // The frame device: on the render node that shares the DRI3 device's PCI function.
  if (!x_device) {
    t.frame_device_error = x_device.error();
    return t;
  }
  const auto number = device_number(*x_device);
  if (!number) {
    t.frame_device_error = fmt::format("устройство DRI3 «{}» не вида major:minor", *x_device);
    return t;
  }
  const fs::path link =
      sys_root / "dev" / "char" / fmt::format("{}:{}", number->first, number->second) / "device";
  const auto function = function_of(link);
  if (!function) {
    t.frame_device_error = fmt::format("устройства DRI3 {} нет в {}", *x_device, link.string());
    return t;
  }
  std::vector<std::size_t> on_it;
  for (std::size_t i = 0; i < functions.size(); ++i)
    if (functions[i] == function) on_it.push_back(i);
  if (on_it.size() == 1) {
    t.frame_device = on_it.front();
    return t;
  }
  std::string names;
  for (std::size_t i : on_it) names += (names.empty() ? "" : ", ") + t.adapters[i].render_node;
  t.frame_device_error =
      on_it.empty()
          ? fmt::format("у устройства DRI3 {} ({}) нет render-узла", *x_device, function->string())
          : fmt::format("у устройства DRI3 {} ({}) несколько render-узлов: {}", *x_device,
                        function->string(), names);
  return t;
}

AdapterTable graphics_adapters() {
  {
    Simulated& s = simulated();
    std::lock_guard lock(s.mutex);
    if (s.table) return *s.table;
  }
  if (const char* path = std::getenv("ZV_TEST_ADAPTERS"); path != nullptr && *path != '\0') {
    static const AdapterTable from_file = from_env_file(path);
    return from_file;
  }
  const char* display = std::getenv("DISPLAY");
  return read_drm_adapters("/sys", x_dri3_device(display != nullptr ? display : ""));
}

void set_simulated_adapters(std::optional<AdapterTable> table) {
  Simulated& s = simulated();
  std::lock_guard lock(s.mutex);
  s.table = std::move(table);
}

}  // namespace zv::platform
