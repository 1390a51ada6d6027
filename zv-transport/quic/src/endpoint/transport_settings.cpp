#include "zv/transport/transport_settings.hpp"

#include "zv/transport/scavenger/limiter.hpp"

namespace zv::transport {

TransportSettings make_transport_config() {
  TransportSettings t;  // the defaults of the struct are the system's values
  static const auto factory = std::make_shared<const scavenger::LimiterFactory>(
      std::make_shared<const LibraryControllerFactory>(
          std::make_shared<const BbrConfig>(BbrConfig{240'000})),
      std::chrono::seconds(1));
  t.congestion_controller = factory;
  return t;
}

}  // namespace zv::transport
