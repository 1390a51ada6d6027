// host.toml of the app-mode host on real files in a temporary folder: the default document, the
// PIN record and its refusals, reading it back, creating the file, the writer's failures, and a
// PIN set racing another edit of the file.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/app_host/host_toml.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/pin_record.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/log_lines.hpp"
#include "zv/testing/shared.hpp"

namespace corvane::app_host {
namespace {

namespace fs = std::filesystem;
using i18n::UiMessage;
using zv::testing::read_file;
using zv::testing::write_file;

constexpr std::string_view kHead =
    "# Corvane: режим «Пока открыто приложение» (ADR-0182 п.2).\n"
    "# Файл пишет Corvane; PIN хранится только записью pin_hash.\n"
    "[host]\n"
    "listen = \"0.0.0.0:47990\"\n"
    "\n"
    "[rendezvous]\n";

std::string shown(const UiMessage& m) {
  return i18n::message_json_text(m);
}

// The environment variable `name` set to `value` for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HostToml : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "data" / "zv" / "host.toml"; }
  void write(std::string_view text) {
    fs::create_directories(path().parent_path());
    write_file(path(), text);
  }
  // The record of the file's [auth] pin_hash.
  std::optional<zv::identity::PinRecord> record() const {
    auto doc = zv::toml::parse(read_file(path()));
    if (!doc) return std::nullopt;
    const auto* auth = doc->root.find("auth");
    if (!auth || !auth->is_table()) return std::nullopt;
    const auto* hash = auth->as_table().find("pin_hash");
    if (!hash || !hash->is_string()) return std::nullopt;
    auto r = zv::identity::parse_pin_record(hash->as_string());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // The text of the file's pin_hash value as written.
  std::string record_text() const {
    const std::string text = read_file(path());
    const auto at = text.find("zv-pin-v1:");
    return at == std::string::npos ? "" : text.substr(at, text.find('"', at) - at);
  }

  zv::testing::TempDir dir_;
};

TEST_F(HostToml, ThePathIsInTheLocalDataFolder) {
  const auto env = [](std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      const auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(host_toml_path(env({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}})).value(),
            fs::path("/x/data/zv/host.toml"));
  // The host's own data folder does not move it.
  EXPECT_EQ(host_toml_path(env({{"HOME", "/home/u"}, {"ZV_DATA_DIR", "/elsewhere"}})).value(),
            fs::path("/home/u/.local/share/zv/host.toml"));
  EXPECT_EQ(shown(host_toml_path(env({})).error()), R"({"key":"err.no_localappdata"})");
}

TEST_F(HostToml, TheDefaultDocumentNamesTheViewersServerWhenThereIsOne) {
  const std::string head(kHead);
  EXPECT_EQ(head.substr(0, head.find("[host]")).size(), 178u);
  EXPECT_EQ(write_app_host_toml(std::string("  rdv.example:443  ")),
            head + "enabled = true\nserver = \"rdv.example:443\"\ndirect = true\n");
  // Unicode white space counts as blanks too.
  EXPECT_EQ(write_app_host_toml(std::string(" \u3000 ")),
            head + "enabled = false\nserver = \"\"\ndirect = true\n");
  EXPECT_EQ(write_app_host_toml(std::nullopt), head + "direct = true\n");
  // A name that needs escapes stays one TOML text.
  auto doc = zv::toml::parse(write_app_host_toml(std::string("a\"b\\c")));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root.find("rendezvous")->as_table().find("server")->as_string(), "a\"b\\c");

  // The server comes from client.toml, and only as a text.
  struct Case {
    const char* what;
    std::optional<std::string> client_toml;  // none: no file
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {"no client.toml", std::nullopt, std::nullopt},
      {"no key", "[rendezvous]\nrelay_override = \"r\"\n", std::nullopt},
      {"a number", "[rendezvous]\nserver = 443\n", std::nullopt},
      {"not TOML", "[rendezvous\n", std::nullopt},
      {"a text", "[rendezvous]\nserver = \"  rdv.example:443  \"\n", "  rdv.example:443  "},
      {"an inline table", "rendezvous = { server = \"\" }\n", ""},
  };
  const ScopedEnv config("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "config");
    if (c.client_toml) {
      fs::create_directories(dir_.path() / "config" / "zv");
      write_file(dir_.path() / "config" / "zv" / "client.toml", *c.client_toml);
    }
    EXPECT_EQ(client_rendezvous_server(), c.server);
  }
}

TEST_F(HostToml, APinOnAMissingFileIsTheDefaultDocumentWithTheRecordOwnerOnly) {
  ASSERT_TRUE(set_app_host_pin(path(), "482913", std::string(" rdv.example:443 ")));
  const std::string text = read_file(path());
  EXPECT_EQ(text, std::string(kHead) +
                      "enabled = true\nserver = \"rdv.example:443\"\ndirect = true\n\n[auth]\n"
                      "pin_hash = \"" +
                      record_text() + "\"\n");
  EXPECT_TRUE(record_text().starts_with("zv-pin-v1:m=65536,t=3,p=1:")) << text;
  EXPECT_EQ(zv::testing::mode_of(path()) & 0777, 0600u);
  EXPECT_EQ(text.find("482913"), std::string::npos);

  // The record is the PIN's: 16 bytes of salt, the costs, the key of the PIN under them.
  const auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->salt.size(), 16u);
  EXPECT_EQ(r->params(), (zv::identity::PinParams{65536, 3, 1}));
  const std::string_view pin = "482913";
  auto key = zv::identity::derive_pin_key(
      std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()), r->salt,
      r->params());
  ASSERT_TRUE(key);
  EXPECT_TRUE(zv::identity::constant_time_equal(key->span(), r->derived_key.span()));
  EXPECT_TRUE(host_toml_pin_hash(path()));

  // A second PIN replaces the record in place; nothing else moves.
  const std::string before = read_file(path());
  const std::string first = record_text();
  ASSERT_TRUE(set_app_host_pin(path(), "000000", std::nullopt));
  EXPECT_NE(record_text(), first);
  std::string expected = before;
  expected.replace(expected.find(first), first.size(), record_text());
  EXPECT_EQ(read_file(path()), expected);
}

TEST_F(HostToml, ThePinGoesIntoAnExistingAuthAndEverythingElseStaysByteForByte) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // with R for the record
  };
  const Case cases[] = {
      {"an inline auth holding the plain pin",
       "auth = { pin = \"123456\" } # inline\n[host]\nport = 1\n",
       "auth = { pin_hash = \"R\" } # inline\n[host]\nport = 1\n"},
      {"inline with other keys", "auth = { pin = \"1\", max_failures = 5 }\n",
       "auth = { max_failures = 5, pin_hash = \"R\" }\n"},
      {"empty inline", "auth = {}\n", "auth = { pin_hash = \"R\" }\n"},
      {"a table with comments",
       "# top\n[host]\nlisten = \"127.0.0.1:9\"  # loopback\n\n[auth]\n# the PIN\npin = \"123456\" "
       "# plain\nmax_failures = 5\n\n[nat]\nport_mapping = false\n",
       "# top\n[host]\nlisten = \"127.0.0.1:9\"  # loopback\n\n[auth]\n# the PIN\nmax_failures = "
       "5\npin_hash = \"R\"\n\n[nat]\nport_mapping = false\n"},
      {"an old record replaced in place", "[auth]\npin_hash = \"old\" # kept comment\n[x]\ny = 1\n",
       "[auth]\npin_hash = \"R\" # kept comment\n[x]\ny = 1\n"},
      {"no auth", "[host]\r\nlisten = \"127.0.0.1:9\"\r\n",
       "[host]\r\nlisten = \"127.0.0.1:9\"\r\n\r\n[auth]\r\npin_hash = \"R\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.before);
    ASSERT_TRUE(set_app_host_pin(path(), "135790", std::nullopt));
    std::string expected = c.after;
    expected.replace(expected.find("\"R\"") + 1, 1, record_text());
    EXPECT_EQ(read_file(path()), expected);
    EXPECT_TRUE(host_toml_pin_hash(path()));
  }
}

TEST_F(HostToml, ABadPinIsRefusedBeforeTheFileIsTouched) {
  // A folder at the path would fail any read; the lock file would appear with any edit.
  fs::create_directories(path());
  int writes = 0;
  const HostTomlWriter counting = [&](const fs::path&, std::span<const std::uint8_t>) {
    ++writes;
    return std::expected<void, std::string>{};
  };
  for (const std::string pin : {"12345", "1234567", "12a456", "١٢٣٤٥٦", "", " 12345"}) {
    SCOPED_TRACE(pin);
    auto r = set_app_host_pin(path(), pin, std::nullopt, counting);
    ASSERT_FALSE(r);
    EXPECT_EQ(shown(r.error()), R"({"key":"host.role.exit.pin_len"})");
  }
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(fs::exists(host_toml_lock_path(path())));
}

TEST_F(HostToml, FilesThatCannotTakeThePinStayAsTheyWere) {
  struct Case {
    const char* what;
    std::string content;  // empty: a folder at the path
    std::string error;
  };
  const Case cases[] = {
      {"not TOML", "[host\nlisten = 1\n", R"({"key":"host.settings.err.toml_parse"})"},
      {"auth a text", "auth = \"x\"\n",
       R"({"key":"host.settings.err.not_table","args":{"section":"auth"}})"},
      {"auth an array of tables", "[[auth]]\npin = \"1\"\n",
       R"({"key":"host.settings.err.not_table","args":{"section":"auth"}})"},
      // What failed for the page, the system's words for the log.
      {"not UTF-8", "[host]\nname = \"\xff\xfe\"\n",
       R"j({"key":"err.read_host_toml","args":{"error":"host.toml: Invalid or incomplete multibyte or wide character (os error 84)"}})j"},
      {"a folder", "",
       R"j({"key":"err.read_host_toml","args":{"error":"host.toml: Is a directory (os error 21)"}})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path());
    if (c.content.empty())
      fs::create_directories(path());
    else
      write(c.content);
    auto r = set_app_host_pin(path(), "246810", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(shown(r.error()), c.error);
    if (!c.content.empty()) {
      EXPECT_EQ(read_file(path()), c.content);
    }
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path().parent_path()))
      names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"host.toml", "host.toml.lock"}));
  }
}

TEST_F(HostToml, APinRecordIsReadBackOnlyWhenItParses) {
  const std::string valid = [] {
    auto r = zv::identity::hash_pin_record(std::string_view("123456"), {.m = 8, .t = 1, .p = 1});
    return std::string(zv::identity::format_pin_record(*r).view());
  }();
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool set;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"a number", "[auth]\npin_hash = 5\n", false},
      {"not a record", "[auth]\npin_hash = \"zv-pin-v1:nonsense\"\n", false},
      {"only a plain pin", "[auth]\npin = \"123456\"\n", false},
      {"auth a text", "auth = \"" + valid + "\"\n", false},
      {"not TOML", "[auth]\npin_hash = \"" + valid + "\n", false},
      {"not UTF-8", "# \xff\n[auth]\npin_hash = \"" + valid + "\"\n", false},
      {"a record", "[auth]\npin_hash = \"" + valid + "\"\n", true},
      {"an inline record", "auth = { pin_hash = \"" + valid + "\" }\n", true},
      {"a dotted record", "auth.pin_hash = \"" + valid + "\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path().parent_path());
    if (c.content) write(*c.content);
    EXPECT_EQ(host_toml_pin_hash(path()), c.set);
  }
  fs::remove_all(path().parent_path());
  fs::create_directories(path());
  EXPECT_FALSE(host_toml_pin_hash(path()));
}

TEST_F(HostToml, EnsureWritesTheDefaultOnlyWhereThereIsNoFile) {
  auto made = ensure_app_host_toml(path(), std::string("rdv.example:443"));
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_file(path()), write_app_host_toml(std::string("rdv.example:443")));
  EXPECT_EQ(zv::testing::mode_of(path()) & 0777, 0600u);
  EXPECT_FALSE(host_toml_pin_hash(path()));

  // Whatever is there stays, even when it is not TOML.
  write("not [ toml");
  made = ensure_app_host_toml(path(), std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_EQ(read_file(path()), "not [ toml");
  // A link to nothing is no file the user keeps: the default replaces it.
  fs::remove(path());
  fs::create_symlink(dir_.path() / "nowhere", path());
  made = ensure_app_host_toml(path(), std::nullopt);
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(read_file(path()), write_app_host_toml(std::nullopt));
}

TEST_F(HostToml, AWriterThatFailsIsLoggedAndNamed) {
  // A plain file where the folder would go: the edit's read fails first; the default document's
  // write fails in the writer.
  write_file(dir_.path() / "data", "x");
  {
    auto r = set_app_host_pin(path(), "112233", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        shown(r.error()),
        R"j({"key":"err.read_host_toml","args":{"error":"host.toml: Not a directory (os error 20)"}})j");
    zv::testing::LogLines warnings("warn");
    warnings.join_this_thread();
    auto e = ensure_app_host_toml(path(), std::nullopt);
    ASSERT_FALSE(e);
    const std::string folder = (dir_.path() / "data" / "zv").string();
    EXPECT_EQ(shown(e.error()), R"({"key":"apphost.toml_write","args":{"error":")" + folder +
                                    R"j(: Not a directory (os error 20)"}})j");
    const std::string warning = warnings.line("host.toml не записан");
    EXPECT_NE(warning.find(path().string()), std::string::npos) << warning;
  }
  fs::remove(dir_.path() / "data");

  // A folder that cannot be made, and one that cannot be written: read-only for this user, or,
  // for root, mounted so.
  const fs::path unmade = dir_.path() / "data" / "a" / "zv" / "host.toml";
  const fs::path kept = dir_.path() / "data" / "b" / "zv" / "host.toml";
  fs::create_directories(unmade.parent_path().parent_path());
  fs::create_directories(kept.parent_path());
  write_file(kept, "[host]\nlisten = \"127.0.0.1:1\"\n");
  const auto check = [&] {
    int failures = 0;
    for (const fs::path& target : {unmade, kept}) {
      zv::testing::LogLines warnings("warn");
      warnings.join_this_thread();
      const std::string before = fs::exists(target) ? read_file(target) : "";
      auto r = set_app_host_pin(target, "112233", std::nullopt);
      const bool ok = !r && r.error().key_or_text() == "apphost.toml_write" &&
                      warnings.count("host.toml не записан") == 1 &&
                      (before.empty() ? !fs::exists(target) : read_file(target) == before);
      if (!ok) ++failures;
    }
    return failures;
  };
  if (::geteuid() != 0) {
    ::chmod(unmade.parent_path().parent_path().c_str(), 0555);
    ::chmod(kept.parent_path().c_str(), 0555);
    EXPECT_EQ(check(), 0);
    ::chmod(unmade.parent_path().parent_path().c_str(), 0755);
    ::chmod(kept.parent_path().c_str(), 0755);
    return;
  }
  const std::string folder = (dir_.path() / "data").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(90);
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HostToml, APinSetRacingAnotherEditKeepsBothChanges) {
  write("[host]\nlisten = \"127.0.0.1:1\"\n");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string listen = "127.0.0.1:" + std::to_string(2000 + round);
    const std::string pin = "1234" + std::to_string(10 + round);
    std::latch start(2);
    std::expected<void, UiMessage> pin_result, edit_result;
    std::jthread pin_thread([&] {
      start.arrive_and_wait();
      pin_result = set_app_host_pin(path(), pin, std::nullopt);
    });
    std::jthread edit_thread([&] {
      start.arrive_and_wait();
      edit_result = edit_host_toml(
          path(), std::nullopt,
          [&](zv::toml::Document& doc) -> std::expected<void, UiMessage> {
            if (!zv::toml::set_table_key(doc, "host", "listen",
                                         zv::toml::basic_string_literal(listen)))
              return std::unexpected(UiMessage::text("edit"));
            return {};
          },
          secret_file_writer());
    });
    pin_thread.join();
    edit_thread.join();
    ASSERT_TRUE(pin_result);
    ASSERT_TRUE(edit_result);
    const std::string text = read_file(path());
    EXPECT_NE(text.find("listen = \"" + listen + "\""), std::string::npos) << text;
    const auto r = record();
    ASSERT_TRUE(r) << text;
    auto key = zv::identity::derive_pin_key(
        std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()), r->salt,
        r->params());
    ASSERT_TRUE(key);
    EXPECT_TRUE(zv::identity::constant_time_equal(key->span(), r->derived_key.span())) << text;
  }
}

}  // namespace
}  // namespace corvane::app_host
