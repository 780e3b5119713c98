/*
 * Turns the three environment values into checked ClientSettings and builds request paths and URLs
 * from them. SettingsFromEnv only reads the variables; MakeSettings does the parsing and refuses a
 * bad endpoint or an unreadable TLS file before a client exists. The version held there is
 * provisional unless the user set it: NegotiatedApiVersion settles it against what the engine
 * names.
 */
#include "docker/settings.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "docker/image_ref.h"

namespace brindle::docker {
namespace {

// An unset variable and an empty one give the same result, which MakeSettings takes as not set.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Only tries to open the file; whether it holds a usable certificate or key is not looked at.
Error checkReadable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("could not read TLS file " + path);
  return Error();
}

}  // namespace

// With base path "/engine" and version "1.47", "/info" becomes "/engine/v1.47/info".
std::string ClientSettings::VersionedPath(std::string_view path) const {
  return base_path + "/v" + api_version + std::string(path);
}

std::string ClientSettings::UnversionedPath(std::string_view path) const {
  return base_path + std::string(path);
}

// The base path is not added here, so `target` must already carry it.
std::string ClientSettings::RequestURL(std::string_view target) const {
  // Socket and pipe paths stand escaped where a host name would.
  const std::string authority = protocol == Protocol::kTcp ? address : EscapeQuery(address);
  return scheme() + "://" + authority + std::string(target);
}

Result<ClientSettings> MakeSettings(std::string_view dockerHost, std::string_view api_version,
                                    std::string_view certPath, bool windowsHost) {
  ClientSettings s;
  s.host = !dockerHost.empty() ? std::string(dockerHost)
           : windowsHost       ? "npipe:////./pipe/docker_engine"
                               : "unix:///var/run/docker.sock";
  const std::size_t sep = s.host.find("://");
  if (sep == std::string::npos || sep + 3 == s.host.size()) {
    return Error("unable to parse docker host `" + s.host + "`");
  }
  const std::string proto = s.host.substr(0, sep);
  std::string addr = s.host.substr(sep + 3);
  if (proto == "tcp") {
    s.protocol = ClientSettings::Protocol::kTcp;
    const std::size_t slash = addr.find('/');
    if (slash != std::string::npos) {
      s.base_path = addr.substr(slash);
      addr.resize(slash);
      while (!s.base_path.empty() && s.base_path.back() == '/') s.base_path.pop_back();
    }
    if (addr.empty()) return Error("unable to parse docker host `" + s.host + "`");
  } else if (proto == "unix" && !windowsHost) {
    s.protocol = ClientSettings::Protocol::kUnix;
  } else if (proto == "npipe" && windowsHost) {
    s.protocol = ClientSettings::Protocol::kNpipe;
  } else {
    // Reached for unknown schemes, and for unix on Windows or npipe elsewhere.
    return Error("protocol not available");
  }
  s.address = addr;

  s.api_version_set = !api_version.empty();
  s.api_version = api_version.empty() ? std::string(kDefaultApiVersion) : std::string(api_version);
  // "v1.43" is stored as "1.43", because VersionedPath adds the "v" itself.
  if (s.api_version.size() > 1 && s.api_version[0] == 'v') {
    s.api_version.erase(0, 1);
  }

  if (!certPath.empty()) {
    s.tls = true;
    const std::string dir(certPath);
    s.cert_file = dir + "/cert.pem";
    s.key_file = dir + "/key.pem";
    s.ca_file = dir + "/ca.pem";
    // All three files must open; the first that does not, in this order, is the one named in the
    // error.
    for (const std::string* f : {&s.ca_file, &s.cert_file, &s.key_file}) {
      if (Error err = checkReadable(*f)) return err;
    }
  }
  return s;
}

namespace {

// "1.41" as (1, 41); nullopt for anything else.
std::optional<std::pair<int, int>> parseVersion(std::string_view text) {
  const std::size_t dot = text.find('.');
  // One to three characters are allowed on each side of the dot, so the sums below cannot overflow
  // an int. "1.41.2" passes here but fails at its second dot, which is no digit.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size() || dot > 3 ||
      text.size() - dot - 1 > 3)
    return std::nullopt;
  int major = 0, minor = 0;
  for (char c : text.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    major = major * 10 + (c - '0');
  }
  for (char c : text.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    minor = minor * 10 + (c - '0');
  }
  return std::pair{major, minor};
}

}  // namespace

std::string NegotiatedApiVersion(const ClientSettings& settings, std::string_view engineVersion) {
  if (settings.api_version_set) return settings.api_version;
  const auto engine = parseVersion(engineVersion);
  const auto ours = parseVersion(kDefaultApiVersion);
  // Compares numbers, not text: 1.9 is older than 1.47, though as a string it would sort after it.
  // An engine at 1.41 gets "1.41", one at 1.51 gets the default.
  if (engine && ours && *engine < *ours) return std::string(engineVersion);
  return std::string(kDefaultApiVersion);
}

Result<ClientSettings> SettingsFromEnv(bool windowsHost) {
  // The temporary strings live until the call returns, and MakeSettings copies what it keeps, so
  // no view outlasts them.
  return MakeSettings(envOr("DOCKER_HOST"), envOr("DOCKER_API_VERSION"), envOr("DOCKER_CERT_PATH"),
                      windowsHost);
}

}  // namespace brindle::docker
