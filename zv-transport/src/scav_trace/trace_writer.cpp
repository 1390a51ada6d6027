#include "zv/transport/scav_trace/trace_writer.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace zv::transport::scav_trace {

namespace {

constexpr std::string_view kTarget = "zv_transport::scav_trace";

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        if (c < 0x80) n = 0;
        else if ((c >> 5) == 0x6) n = 1;
        else if ((c >> 4) == 0xE) n = 2;
        else if ((c >> 3) == 0x1E) n = 3;
        else return false;
        if (n > 0 && i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += n + 1;
    }
    return true;
}

std::uint64_t wall_us_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::uint64_t micros_since(Clock::time_point start, Clock::time_point at) {
    if (at < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(at - start).count());
}

std::int64_t field(const TraceRecord& r, int i) {
    std::int64_t v;
    std::memcpy(&v, r.body.data() + 8 * i, sizeof v);
    return v;
}

}  // namespace

TraceFile::TraceFile(std::shared_ptr<TraceSink> sink, std::FILE* out, std::uint64_t size_cap)
    : sink_(std::move(sink)), out_(out), size_cap_(size_cap) {}

TraceFile::~TraceFile() {
    if (thread_.joinable()) {
        {
            std::lock_guard g(stop_lock_);
            stop_ = true;
        }
        stop_cv_.notify_all();
        thread_.join();
    }
    if (out_) std::fclose(out_);
}

bool TraceFile::emit(const char* data, std::size_t len) {
    if (written_ + len > size_cap_) return false;
    std::fwrite(data, 1, len, out_);  // write errors are ignored: the trace is best effort
    written_ += len;
    return true;
}

void TraceFile::write_header(long pid, std::uint64_t start_unix_us) {
    const auto h = fmt::format("# zv-scav-trace v1 pid={} start_unix_us={}\nkind,t_us,conn,f1,f2,f3,f4,f5,f6\n", pid,
                               start_unix_us);
    emit(h.data(), h.size());
}

void TraceFile::write_round(Clock::time_point mono_now, std::uint64_t wall_us) {
    const std::vector<TraceRecord> taken = sink_->take();
    if (capped_) {
        discarded_ += taken.size();
        return;
    }
    fmt::memory_buffer buf;
    std::size_t done = 0;  // records already in the file
    auto flush = [&]() -> bool {
        if (emit(buf.data(), buf.size())) {
            buf.clear();
            return true;
        }
        const auto line = fmt::format("#capped {} bytes\n", size_cap_);
        std::fwrite(line.data(), 1, line.size(), out_);
        written_ += line.size();
        capped_ = true;
        return false;
    };
    fmt::format_to(std::back_inserter(buf), "W,{},0,{},0,0,0,0,0\n", micros_since(sink_->start(), mono_now), wall_us);
    bool ok = true;
    for (std::size_t i = 0; i < taken.size() && ok; ++i) {
        const auto& r = taken[i];
        fmt::format_to(std::back_inserter(buf), "{},{},{},{},{},{},{},{},{}\n", static_cast<char>(r.kind), r.time_us,
                       r.instance, field(r, 0), field(r, 1), field(r, 2), field(r, 3), field(r, 4), field(r, 5));
        if (buf.size() >= 64 * 1024 && (ok = flush())) done = i + 1;
    }
    if (ok && (ok = flush())) done = taken.size();
    if (!ok) {
        discarded_ += taken.size() - done;
    } else if (const std::uint64_t d = sink_->dropped(); d != dropped_written_) {
        const auto line = fmt::format("#dropped {}\n", d);
        if (emit(line.data(), line.size())) dropped_written_ = d;
    }
    std::fflush(out_);
}

void TraceFile::start_thread(std::function<std::uint64_t()> wall_us) {
    thread_ = std::thread([this, wall_us = std::move(wall_us)] {
        pthread_setname_np(pthread_self(), "zv-scav-trace");
        buffer_.resize(1 << 20);
        std::setvbuf(out_, buffer_.data(), _IOFBF, buffer_.size());
        write_header(static_cast<long>(::getpid()), wall_us());
        for (;;) {
            {
                std::unique_lock g(stop_lock_);
                if (stop_cv_.wait_for(g, std::chrono::milliseconds(200), [this] { return stop_; })) break;
            }
            write_round(Clock::now(), wall_us());
        }
        write_round(Clock::now(), wall_us());
    });
}

std::optional<std::filesystem::path> trace_dir_from_env(const EnvLookup& env) {
    const auto v = env("ZV_SCAV_TRACE");
    if (!v || v->empty() || *v == "0" || !valid_utf8(*v)) return std::nullopt;
    if (*v == "1") {
        if (auto local = env("LOCALAPPDATA")) return std::filesystem::path(*local) / "ZV" / "client-logs";
        if (auto home = env("HOME")) return std::filesystem::path(*home) / ".zv-client-logs";
        return std::nullopt;
    }
    return std::filesystem::path(*v);
}

std::unique_ptr<TraceFile> open_trace_file(const std::filesystem::path& dir, std::uint64_t unix_s, long pid,
                                           const cc::LogSink& log) {
    const auto path = dir / fmt::format("scav-trace-{}-{}.csv", unix_s, pid);
    auto warn = [&](const std::string& error) {
        if (!log) return;
        const cc::LogField fields[] = {{"path", path.string()}, {"error", error}};
        log(cc::LogLevel::Warn, kTarget, "scav_trace: файл не открыт", fields);
    };
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        warn(ec.message());
        return nullptr;
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        warn(std::error_code(errno, std::generic_category()).message());
        return nullptr;
    }
    auto file = std::make_unique<TraceFile>(std::make_shared<TraceSink>(), f);
    file->start_thread(wall_us_now);
    if (log) {
        const cc::LogField fields[] = {{"path", path.string()}};
        log(cc::LogLevel::Info, kTarget, "scav_trace: запись трассы ограничителя клиента", fields);
    }
    return file;
}

namespace {
struct ProcessTrace {
    std::unique_ptr<TraceFile> file;
    std::shared_ptr<TraceSink> sink;
};
}  // namespace

std::shared_ptr<TraceSink> enable_trace_from_env(const cc::LogSink& log) {
    static ProcessTrace trace = [&] {
        ProcessTrace t;
        auto dir = trace_dir_from_env([](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            return v ? std::optional<std::string>(v) : std::nullopt;
        });
        if (!dir) return t;
        t.file = open_trace_file(*dir, wall_us_now() / 1'000'000, static_cast<long>(::getpid()), log);
        if (!t.file) return t;
        t.sink = t.file->sink();
        set_trace_sink(t.sink);
        return t;
    }();
    return trace.sink;
}

}  // namespace zv::transport::scav_trace
