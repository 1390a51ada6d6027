// The limiter trace file: enabling from the environment, the file format, the dropped
// mark, the size cap and the writer thread.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "zv/testing/shared.hpp"
#include "zv/transport/scav_trace/trace_writer.hpp"

using namespace zv::transport;
using namespace zv::transport::scav_trace;

namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::array<std::uint8_t, 48> body(std::initializer_list<std::int64_t> f) {
    std::array<std::uint8_t, 48> b{};
    int i = 0;
    for (auto v : f) std::memcpy(b.data() + 8 * i++, &v, 8);
    return b;
}

struct FileFixture {
    zv::testing::TempDir dir;
    std::filesystem::path path = dir.path() / "t.csv";
    Clock::time_point t0 = Clock::now();
    std::shared_ptr<TraceSink> sink = std::make_shared<TraceSink>(t0);
    std::unique_ptr<TraceFile> file;
    explicit FileFixture(std::uint64_t cap = TraceFile::kDefaultSizeCap)
        : file(std::make_unique<TraceFile>(sink, std::fopen(path.c_str(), "w"), cap)) {}
    std::string text() {
        std::fflush(file->file());
        return read_file(path);
    }
};

}  // namespace

TEST(TraceEnv, Table) {
    using M = std::map<std::string, std::string>;
    struct Case {
        M vars;
        std::optional<std::string> dir;
    } cases[] = {
        {{}, std::nullopt},
        {{{"ZV_SCAV_TRACE", ""}}, std::nullopt},
        {{{"ZV_SCAV_TRACE", "0"}}, std::nullopt},
        {{{"ZV_SCAV_TRACE", "\xff\xfe"}}, std::nullopt},
        {{{"ZV_SCAV_TRACE", "1"}, {"HOME", "/home/u"}}, "/home/u/.zv-client-logs"},
        {{{"ZV_SCAV_TRACE", "1"}, {"HOME", "/home/u"}, {"LOCALAPPDATA", "/la"}}, "/la/ZV/client-logs"},
        {{{"ZV_SCAV_TRACE", "1"}}, std::nullopt},
        {{{"ZV_SCAV_TRACE", "/tmp/трасса"}}, "/tmp/трасса"},
    };
    for (const auto& c : cases) {
        const auto got = trace_dir_from_env(env_of(c.vars));
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.dir);
    }
}

TEST(TraceFile, Format) {
    FileFixture fx;
    fx.sink->push('A', fx.t0 + std::chrono::microseconds(3500), 2, body({1, -2, 3, 4, 5, 6}));
    fx.sink->push('L', fx.t0 - std::chrono::seconds(1), 2, body({}));  // before the start: time 0
    fx.file->write_header(77, 123);
    fx.file->write_round(fx.t0 + std::chrono::milliseconds(4), 999);
    EXPECT_EQ(fx.text(),
              "# zv-scav-trace v1 pid=77 start_unix_us=123\n"
              "kind,t_us,conn,f1,f2,f3,f4,f5,f6\n"
              "W,4000,0,999,0,0,0,0,0\n"
              "A,3500,2,1,-2,3,4,5,6\n"
              "L,0,2,0,0,0,0,0,0\n");
}

TEST(TraceFile, DroppedMarkOnlyWhenTheTotalChanged) {
    FileFixture fx;
    for (std::size_t i = 0; i <= kTraceQueueCapacity; ++i) fx.sink->push('D', fx.t0, 1, body({}));
    EXPECT_EQ(fx.sink->dropped(), 1u);
    fx.file->write_round(fx.t0, 1);
    const auto first = fx.text();
    EXPECT_EQ(first.substr(first.size() - 11), "#dropped 1\n");
    fx.sink->push('D', fx.t0, 1, body({}));  // room again once the writer took the records
    fx.file->write_round(fx.t0, 2);
    const auto second = fx.text();
    EXPECT_EQ(second.find("#dropped", first.size()), std::string::npos);
}

TEST(TraceFile, SizeCapEndsTheFile) {
    FileFixture fx(4096);
    fx.file->write_header(1, 1);
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 50; ++i) fx.sink->push('D', fx.t0, 1, body({123456, 654321}));
        fx.file->write_round(fx.t0, 1);
    }
    EXPECT_TRUE(fx.file->capped());
    const auto text = fx.text();
    EXPECT_LE(text.size(), 4096u + 32);
    EXPECT_EQ(text.substr(text.size() - 19), "#capped 4096 bytes\n");  // nothing after the mark
    EXPECT_GT(fx.file->discarded(), 0u);
    std::uint64_t records = 0;
    for (std::size_t at = text.find("\nD,"); at != std::string::npos; at = text.find("\nD,", at + 1)) ++records;
    EXPECT_EQ(records + fx.file->discarded(), 500u);  // every record is either in the file or counted
}

TEST(TraceFile, UnopenableFolderWarnsAndGivesNone) {
    zv::testing::TempDir dir;
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    std::vector<std::string> warnings;
    auto f = open_trace_file(blocker / "sub", 1, 2,
                             [&](cc::LogLevel l, std::string_view, std::string_view m, std::span<const cc::LogField> fl) {
                                 if (l == cc::LogLevel::Warn) warnings.push_back(std::string(m) + " " + fl[0].value);
                             });
    EXPECT_FALSE(f);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("scav_trace: файл не открыт"), std::string::npos);
    EXPECT_NE(warnings[0].find("scav-trace-1-2.csv"), std::string::npos);
}

TEST(TraceFile, WriterThreadWritesRecordsOfTheSink) {
    zv::testing::TempDir dir;
    auto f = open_trace_file(dir.path(), 5, 6, {});
    ASSERT_TRUE(f);
    f->sink()->push('S', Clock::now(), 1, body({42}));
    f.reset();  // ends the thread after a last round
    const auto text = read_file(dir.path() / "scav-trace-5-6.csv");
    EXPECT_EQ(text.rfind("# zv-scav-trace v1 pid=", 0), 0u);
    EXPECT_NE(text.find("\nS,"), std::string::npos);
    EXPECT_NE(text.find(",1,42,0,0,0,0,0\n"), std::string::npos);
}
