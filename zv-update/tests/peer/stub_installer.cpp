// A stand-in installer for the installer start tests (shipped nowhere). What it does is read
// from a line appended to its own file, so that every test's copy is a different file with
// its own signature:
//
//   ZV-STUB code=<exit code> delay_ms=<ms> record=<path> tag=<word>
//
// It writes <path>.start at once (its arguments, process, session and standard streams, the
// tag and the file it runs from), then sleeps, writes <path>.done and exits with the code.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string own_tail() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<long long>(in.tellg());
  const long long from = size > 4096 ? size - 4096 : 0;
  in.seekg(from);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  return tail;
}

std::string field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto begin = at + name.size() + 2;
  const auto end = line.find_first_of(" \n", begin);
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string link_of(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? "?" : target.string();
}

void write_atomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tail = own_tail();
  const auto at = tail.rfind("\nZV-STUB ");
  if (at == std::string::npos) return 99;
  const std::string line = tail.substr(at + 1);
  const int code = std::atoi(field(line, "code").c_str());
  const int delay_ms = std::atoi(field(line, "delay_ms").c_str());
  const std::string record = field(line, "record");
  if (record.empty()) return 98;

  std::ostringstream out;
  out << "argv0=" << argv[0] << "\n";
  for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
  out << "pid=" << ::getpid() << "\n";
  out << "sid=" << ::getsid(0) << "\n";
  out << "pgid=" << ::getpgid(0) << "\n";
  for (int fd = 0; fd < 3; ++fd)
    out << "fd" << fd << "=" << link_of("/proc/self/fd/" + std::to_string(fd)) << "\n";
  out << "tag=" << field(line, "tag") << "\n";
  out << "exe=" << link_of("/proc/self/exe") << "\n";
  write_atomically(record + ".start", out.str());

  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  write_atomically(record + ".done", "done\n");
  return code;
}
