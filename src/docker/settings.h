// Engine client settings read from DOCKER_HOST, DOCKER_API_VERSION and
// DOCKER_CERT_PATH, and the paths they lead to.
//
// Plain values: read once when a client is made, then shared read-only.
#pragma once

#include <string>
#include <string_view>

#include "platform/host.h"
#include "util/error.h"

namespace brindle::docker {

inline constexpr std::string_view kDefaultApiVersion = "1.47";

struct ClientSettings {
  enum class Protocol { kUnix, kTcp, kNpipe };

  std::string host;  // the endpoint as configured, e.g. "unix:///var/run/docker.sock"
  Protocol protocol = Protocol::kUnix;
  std::string address;      // socket path, pipe path, or "host:port"
  std::string base_path;    // tcp only: put in front of every request path, no trailing "/"
  std::string api_version;  // without a leading "v"
  bool api_version_set = false;  // DOCKER_API_VERSION named it: used as is
  bool tls = false;
  std::string cert_file, key_file, ca_file;  // set when tls

  std::string scheme() const { return tls ? "https" : "http"; }
  // "/v1.47" + path behind the base path.
  std::string VersionedPath(std::string_view path) const;
  // path behind the base path only (the ping).
  std::string UnversionedPath(std::string_view path) const;
  // The full URL of a request target, as error texts show it.
  std::string RequestURL(std::string_view target) const;
};

// The API version to speak to an engine whose ping named `engineVersion` as
// the most it supports: a version DOCKER_API_VERSION set is kept as is;
// otherwise an older engine's own version, never one newer than the default.
// An engine that names none, or something that is no version, gets the default.
std::string NegotiatedApiVersion(const ClientSettings& settings, std::string_view engineVersion);

// Reads the settings from the environment; `windowsHost` picks the host defaults
// and refusals (tests pass either value).
Result<ClientSettings> SettingsFromEnv(bool windowsHost);

// The same with explicit values (empty means unset).
Result<ClientSettings> MakeSettings(std::string_view dockerHost, std::string_view api_version,
                                    std::string_view certPath, bool windowsHost);

}  // namespace brindle::docker
