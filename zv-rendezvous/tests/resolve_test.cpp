// Resolution of server entries on a run time, with the address cache in a temporary folder.

#include <gtest/gtest.h>

#include "zv/rendezvous/addr_cache.hpp"
#include "zv/rendezvous/client.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/worker_log.hpp"

namespace zv::rendezvous {
namespace {

using transport::quic::address_text;
using transport::quic::make_address;

// Gives each test its own runtime, temporary folder and cache path; run drives one task to its end
// on the test's thread. cache_ is built from dir_, so dir_ must stay declared before it.
class Resolve : public ::testing::Test {
 protected:
  Resolve() : rt_(*runtime::Runtime::start({.name = "rdv-resolve", .workers = 1, .blocking = 2})) {}
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(rt_, std::move(task));
  }
  runtime::Runtime rt_;
  testing::TempDir dir_;
  std::filesystem::path cache_ = dir_ / "rendezvous-addr.toml";
};

// Addresses written as literals take the default port 7301 unless they name their own, and spaces
// around them are ignored. They carry neither a cache key nor a last working address, even though
// a cache path is given.
TEST_F(Resolve, LiteralsNeedNoLookupAndNoCache) {
  for (const auto& [text, want] : {std::pair{"192.0.2.9", "192.0.2.9:7301"},
                                   std::pair{" [2001:db8::9]:9000 ", "[2001:db8::9]:9000"}}) {
    auto door = run(resolve_server_entry(ServerDoor{text, std::nullopt}, 0, cache_));
    ASSERT_TRUE(door) << text;
    EXPECT_EQ(address_text(door->address), want);
    EXPECT_FALSE(door->cache);
    EXPECT_FALSE(door->last_working);
  }
  // An empty list is an error of its own, not an empty result.
  EXPECT_EQ(fmt_rendezvous_error(run(resolve_rendezvous_servers({}, cache_)).error()),
            "rendezvous: адрес не задан ни один сервер встречи");
}

// The cache key is the lowercased name with its port, so LOCALHOST finds the entry stored for
// localhost:7301. The cached address is kept beside the resolved one as last_working and does not
// replace it.
TEST_F(Resolve, NameWithACachedAddressOfAnotherValue) {
  remember_working_address(cache_, "localhost:7301", make_address("192.0.2.44", 7301));
  auto door = run(resolve_server_entry(ServerDoor{"LOCALHOST", std::nullopt}, 0, cache_));
  ASSERT_TRUE(door) << fmt_rendezvous_error(door.error());
  ASSERT_TRUE(door->cache);
  EXPECT_EQ(door->cache->name, "localhost:7301");
  ASSERT_TRUE(door->last_working);
  EXPECT_EQ(address_text(*door->last_working), "192.0.2.44:7301");
}

// An empty host name fails in the resolver at once: the cached address stands in, with one
// warning and then debug records until the name resolves again.
TEST_F(Resolve, FailedLookupFallsBackToTheCachedAddressWarningOnce) {
  testing::WorkerLog log(rt_, 1, "debug");
  remember_working_address(cache_, ":7301", make_address("192.0.2.45", 7301));
  // Three failed lookups of one name give one warning and two debug records, which the counts
  // below add up to.
  for (int i = 0; i < 3; ++i) {
    auto r = run(resolve_server_address(":7301", 7301, cache_));
    ASSERT_TRUE(r) << fmt_rendezvous_error(r.error());
    EXPECT_EQ(address_text(r->address), "192.0.2.45:7301");
  }
  EXPECT_EQ(log.count("использую последний рабочий адрес"), 1u) << log.dump();
  EXPECT_EQ(log.count("имя не разрешилось, последний рабочий адрес"), 2u) << log.dump();
  auto one = run(resolve_one_address(":7301", 7301));
  ASSERT_FALSE(one) << "without the cache the failure stands";
  EXPECT_TRUE(fmt_rendezvous_error(one.error()).starts_with("rendezvous: адрес :7301: "));
  // The set of names already warned about outlives this test, so the name is taken out again to
  // let a later test see its first warning.
  clear_fallback_name(":7301");
}

TEST_F(Resolve, MultiEntryKeepsTheDoorsThatResolve) {
  testing::WorkerLog log(rt_, 1, "debug");
  // The first door fails with nothing to fall back on, the second is a literal, and the third
  // fails but has a built-in address.
  auto doors = run(resolve_rendezvous_servers(
      {ServerDoor{":7301", std::nullopt}, ServerDoor{"192.0.2.7:443", std::nullopt},
       ServerDoor{":7302", make_address("192.0.2.8", 7302)}},
      std::nullopt));
  ASSERT_TRUE(doors) << fmt_rendezvous_error(doors.error());
  ASSERT_EQ(doors->size(), 2u);
  // entry is the position in the list passed in, so it still says 1 and 2 after door 0 has been
  // dropped.
  EXPECT_EQ((*doors)[0].entry, 1u);
  EXPECT_EQ((*doors)[1].entry, 2u);
  EXPECT_EQ(address_text((*doors)[1].address), "192.0.2.8:7302");
  // Only door 0 is logged as unresolved, since the built-in address saved the third one.
  EXPECT_EQ(log.count("вход сервера не разрешился"), 1u) << log.dump();
  auto none = run(resolve_rendezvous_servers(
      {ServerDoor{":7303", std::nullopt}, ServerDoor{":7304", std::nullopt}}, std::nullopt));
  ASSERT_FALSE(none);
  // When no door resolves, the error returned is that of the first entry.
  EXPECT_TRUE(fmt_rendezvous_error(none.error()).starts_with("rendezvous: адрес :7303: "));
}

}  // namespace
}  // namespace zv::rendezvous
