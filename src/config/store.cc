/*
 * Keeps the program's settings in layers and saves them: a lookup takes the value set by the
 * program, else the environment's, else the file's. The caller first names search directories, a
 * type or a file, and turns the environment on with AutomaticEnv; ReadInConfig then finds, decodes
 * and loads the file layer. A set changes memory only, and saveConfig writes the merged layers, to
 * a new file or over the one in use. Lookups also record their keys, from which EnvOverrideNames
 * derives variable names. Only that record is locked, so the layers must not change while other
 * threads read.
 */
#include "config/store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "config/formats.h"
#include "config/rules.h"
#include "config/value.h"
#include "platform/private_file.h"
#include "util/files.h"
#include "util/mutex.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace brindle {

namespace config {

// Only the last dot counts, so "conf.d/config" has no extension: the text after its dot holds a
// separator. "a.tar.gz" gives "gz".
std::string ExtensionOf(std::string_view path, bool windows) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == path.size()) return "";
  const std::string_view rest = path.substr(dot + 1);
  if (rest.find('/') != std::string_view::npos) return "";
  if (windows && rest.find('\\') != std::string_view::npos) return "";
  return std::string(rest);
}

std::int64_t TextToInt(std::string_view s) {
  // A trailing "." with only zeros after it is a whole number written as a float.
  const std::size_t dot = s.rfind('.');
  // "5.00" goes on as "5". A bare "5." is not cut and ends as 0, because the dot is no digit in
  // any base.
  if (dot != std::string_view::npos && dot + 1 < s.size() &&
      s.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    s = s.substr(0, dot);
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
    } else {
      // "010" is 8 and "08" is 0, as 8 is no octal digit. Keeping the 0 also lets an underscore
      // follow it, as in "0_7".
      base = 8;  // a leading 0 is octal; the 0 itself is a digit
    }
  }
  if (s.empty()) return 0;
  auto digit_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
  };
  // Accumulate the magnitude in unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  bool last_was_digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // Only between two digits.
      if (!last_was_digit || i + 1 == s.size() || digit_value(s[i + 1]) >= base) return 0;
      last_was_digit = false;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return 0;
    // Tests whether the next step would pass the limit without computing it. With base 10 and
    // 922337203685477580 read so far, a 7 still fits a positive value and an 8 makes the result 0.
    if (magnitude > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return 0;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    last_was_digit = true;
  }
  // A magnitude of 2^63 has no positive signed counterpart to negate, so the most negative value
  // is returned directly.
  if (negative)
    return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN
                                                 : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace config

namespace {

using config::Map;
using config::Value;

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr char kSeparator = '\\';
#else
constexpr bool kWindows = false;
constexpr char kSeparator = '/';
#endif

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || (kWindows && dir.back() == '\\')) return dir + name;
  return dir + kSeparator + name;
}

std::string UpperKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Finds a value by a key whose dots may address nested maps; a key that itself
// holds a dot is found too.
const Value* FindDotted(const Map& map, std::string_view key) {
  if (auto it = map.find(std::string(key)); it != map.end()) return &it->second;
  // Tries each dot as the split: "a.b.c" looks for map "a" with "b.c" in it, then for map "a.b"
  // with "c". A split that fails does not end the search.
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos;
       dot = key.find('.', dot + 1)) {
    auto it = map.find(std::string(key.substr(0, dot)));
    if (it == map.end() || !it->second.is_map()) continue;
    if (const Value* v = FindDotted(it->second.map, key.substr(dot + 1))) return v;
  }
  return nullptr;
}

const Value* FindPath(const Map& map, const std::vector<std::string>& path) {
  const Map* current = &map;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto it = current->find(path[i]);
    if (it == current->end()) return nullptr;
    if (i + 1 == path.size()) return &it->second;
    if (!it->second.is_map()) return nullptr;
    current = &it->second.map;
  }
  return nullptr;
}

void InsertAt(Map& root, const std::vector<std::string>& path, Value value) {
  Map* current = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*current)[path[i]];
    // A plain value in the way is replaced by a map, so of two clashing paths the one inserted
    // later wins. The path must not be empty, as its last segment is the key written.
    if (!next.is_map()) next = Value::OfMap({});
    current = &next.map;
  }
  (*current)[path.back()] = std::move(value);
}

// Paths of the leaves of a map: values other than non-empty maps.
void CollectLeaves(const Map& map, std::vector<std::string>& prefix,
                   std::vector<std::vector<std::string>>& out) {
  for (const auto& [k, v] : map) {
    prefix.push_back(k);
    // An empty map counts as a leaf; otherwise a write would lose it. prefix is shared by the
    // recursion and is the same after the call as before, since each push has its pop.
    if (v.is_map() && !v.map.empty()) {
      CollectLeaves(v.map, prefix, out);
    } else {
      out.push_back(prefix);
    }
    prefix.pop_back();
  }
}

std::string JoinDots(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

enum class PathState { kMissing, kDirectory, kOther };

PathState Stat(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(std::filesystem::u8path(path), ec);
  if (ec || !std::filesystem::exists(st)) return PathState::kMissing;
  return std::filesystem::is_directory(st) ? PathState::kDirectory : PathState::kOther;
}

}  // namespace

// The data behind a ConfigStore, held by pointer so that Reset can swap in a fresh one. Both
// layers are filled with lower-case keys, which Find relies on when it lowers the key it is asked
// for.
struct ConfigStore::State {
  std::string config_file;                // the file in use; empty until found or named
  std::vector<std::string> config_paths;  // search directories, absolute and cleaned
  std::string config_name = "config";
  std::string config_type;
  bool automatic_env = false;
  Map set_layer;
  Map file_layer;
  // Every key looked up in this run, so the override names include keys that are
  // in no file yet.
  mutable Mutex asked_mu;
  mutable std::set<std::string> asked GUARDED_BY(asked_mu);

  std::optional<Value> EnvValue(std::string_view lower_key) const {
    if (!automatic_env) return std::nullopt;
    // The first variable that is set and not empty wins, and its value is a text whatever type the
    // file has for the key. An empty variable counts as unset, so it cannot blank a setting.
    for (const std::string& name : EnvVariablesFor(lower_key)) {
      const char* v = std::getenv(name.c_str());
      if (v != nullptr && *v != '\0') return Value::Text(v);
    }
    return std::nullopt;
  }

  // The first layer's value, a file's null included (ConfigStore::Get).
  std::optional<Value> Find(std::string_view key) const {
    const std::string lower = config::LowerKey(key);
    {
      MutexLock lock(asked_mu);
      asked.insert(lower);
    }
    // The order of these steps is the precedence. A null in the set layer lets the search go on,
    // while one in the file is returned for the caller to judge.
    if (const Value* v = FindDotted(set_layer, lower); v && !v->is_null()) return *v;
    if (auto env = EnvValue(lower)) return env;
    if (const Value* v = FindDotted(file_layer, lower)) return *v;
    return std::nullopt;
  }

  std::optional<Value> Lookup(std::string_view key) const {
    std::optional<Value> v = Find(key);
    if (v && v->is_null()) return std::nullopt;
    return v;
  }

  Result<std::string> FindConfigFile() const {
    // Directories are the outer loop, so a match in an earlier one wins whatever its format. The
    // name without an extension is tried only with a type set, since nothing else would tell its
    // format.
    for (const std::string& dir : config_paths) {
      for (const std::string& ext : config::SupportedFormats()) {
        std::string candidate = JoinPath(dir, config_name + "." + ext);
        if (Stat(candidate) == PathState::kOther) return candidate;
      }
      if (!config_type.empty()) {
        std::string candidate = JoinPath(dir, config_name);
        if (Stat(candidate) == PathState::kOther) return candidate;
      }
    }
    std::string dirs = "[";
    for (std::size_t i = 0; i < config_paths.size(); ++i) {
      if (i > 0) dirs += ' ';
      dirs += config_paths[i];
    }
    dirs += ']';
    return Error("Config File " + QuoteText(config_name) + " Not Found in " + QuoteText(dirs));
  }

  // The merged view that writes persist: every key of the set and file layers
  // with its looked-up value; nulls are left out.
  Map AllSettings() const {
    std::vector<std::vector<std::string>> paths;
    std::vector<std::string> prefix;
    // The file's paths come before the set layer's so that InsertAt lets the program's value win a
    // clash: with "a.b" in the file and "a" set, a.b is written first and then replaced by a.
    CollectLeaves(file_layer, prefix, paths);
    CollectLeaves(set_layer, prefix, paths);
    Map out;
    for (const auto& path : paths) {
      // Same precedence as Find, so an environment override in force is written out as text. env
      // is declared outside the if because v may point into it.
      const Value* v = FindPath(set_layer, path);
      std::optional<Value> env;
      if (v == nullptr || v->is_null()) {
        env = EnvValue(JoinDots(path));
        v = env ? &*env : FindPath(file_layer, path);
      }
      if (v != nullptr && !v->is_null()) InsertAt(out, path, *v);
    }
    return out;
  }

  Error WriteTo(const std::string& path, bool exclusive) const {
    std::string format = config::ExtensionOf(path, kWindows);
    // A path that is only a dot and a name, such as ".json", is taken as a file without an
    // extension, so the set type decides.
    if (format.empty() || path == "." + format) format = config_type;
    if (format.empty()) return Error("config type could not be determined for " + path);
    if (!config::IsSupportedFormat(format)) {
      return Error("Unsupported Config Type " + QuoteText(format));
    }
    // Encoding is finished before the file is touched, so a failure here leaves an existing file
    // as it was.
    Result<std::string> text = config::Encode(format, AllSettings());
    if (!text.ok()) return Error("While marshaling config: " + text.error().message());
    return platform::WritePrivateFile(path, text.value(), exclusive);
  }
};

ConfigStore::ConfigStore() : state_(std::make_unique<State>()) {}
ConfigStore::~ConfigStore() = default;

void ConfigStore::SetConfigFile(std::string path) {
  if (!path.empty()) state_->config_file = std::move(path);
}

void ConfigStore::AddConfigPath(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::u8path(dir), ec);
  if (ec) p = std::filesystem::u8path(dir);
  // Paths are UTF-8 throughout the program; string() would use the Windows code page.
  const std::u8string normal = p.lexically_normal().u8string();
  std::string clean(normal.begin(), normal.end());
  // Trailing separators go so that "/etc/app/" and "/etc/app" compare equal below. The root "/"
  // and a drive root such as "C:\" keep theirs, as they would mean something else without it.
  while (clean.size() > 1 && (clean.back() == '/' || (kWindows && clean.back() == '\\')) &&
         !(kWindows && clean.size() == 3 && clean[1] == ':')) {
    clean.pop_back();
  }
  for (const std::string& existing : state_->config_paths) {
    if (existing == clean) return;
  }
  state_->config_paths.push_back(std::move(clean));
}

void ConfigStore::SetConfigType(std::string type) { state_->config_type = std::move(type); }

void ConfigStore::AutomaticEnv() { state_->automatic_env = true; }

Error ConfigStore::ReadInConfig() {
  State& s = *state_;
  if (s.config_file.empty()) {
    Result<std::string> found = s.FindConfigFile();
    if (!found.ok()) return found.error();
    s.config_file = found.value();
  }
  const std::string format =
      s.config_type.empty() ? config::ExtensionOf(s.config_file, kWindows) : s.config_type;
  if (!config::IsSupportedFormat(format)) {
    return Error("Unsupported Config Type " + QuoteText(format));
  }
  Result<std::string> text = ReadWholeFile(std::filesystem::u8path(s.config_file));
  if (!text.ok()) return text.error();
  Result<Map> decoded = config::Decode(format, text.value());
  if (!decoded.ok()) return Error("While parsing config: " + decoded.error().message());
  // Replaced only after a successful decode, so a failed read keeps the former file layer; values
  // set by the program stay either way.
  s.file_layer = config::LowerKeys(decoded.value());
  return Error();
}

std::string ConfigStore::getString(std::string_view key) const {
  const std::optional<Value> v = state_->Lookup(key);
  if (!v) return "";
  switch (v->kind) {
    case Value::Kind::kText:
      return v->text;
    case Value::Kind::kInt:
      return std::to_string(v->integer);
    case Value::Kind::kFloat:
      return config::PlainFloat(v->number);
    case Value::Kind::kBool:
      return v->boolean ? "true" : "false";
    default:
      return "";
  }
}

std::optional<Value> ConfigStore::Get(std::string_view key) const { return state_->Find(key); }

std::int64_t ConfigStore::getInt(std::string_view key) const {
  const std::optional<Value> v = state_->Lookup(key);
  if (!v) return 0;
  switch (v->kind) {
    case Value::Kind::kInt:
      return v->integer;
    case Value::Kind::kFloat:
      // Out of range (and NaN) has no integer meaning; 0 like any other odd value.
      if (!(v->number > -9223372036854775808.0 - 1 && v->number < 9223372036854775808.0)) return 0;
      // Drops the fraction toward zero: 2.9 gives 2.
      return static_cast<std::int64_t>(v->number);
    case Value::Kind::kBool:
      return v->boolean ? 1 : 0;
    case Value::Kind::kText:
      return config::TextToInt(v->text);
    default:
      return 0;
  }
}

// Lasts only for this run until writeSettings or saveConfig stores it. From the call on, the value
// hides an environment variable of the same key.
void ConfigStore::set(std::string_view key, std::string value) {
  config::InsertPath(state_->set_layer, config::LowerKey(key), Value::Text(std::move(value)));
}

void ConfigStore::set(std::string_view key, std::int64_t value) {
  config::InsertPath(state_->set_layer, config::LowerKey(key), Value::Int(value));
}

std::vector<std::string> ConfigStore::EnvOverrideNames() const {
  const State& s = *state_;
  std::set<std::string> keys;
  {
    MutexLock lock(s.asked_mu);
    keys = s.asked;
  }
  // The keys the program set; a key only the file holds is none of the runner's
  // (a file with "path: x" must not take PATH from every job).
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> prefix;
  CollectLeaves(s.set_layer, prefix, paths);
  for (const auto& path : paths) keys.insert(JoinDots(path));
  std::set<std::string> names;
  for (const std::string& key : keys) {
    for (std::string& name : EnvVariablesFor(key)) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

std::string ConfigStore::settingsFileInUse() const { return state_->config_file; }

Error ConfigStore::writeSettings() {
  State& s = *state_;
  if (s.config_file.empty()) {
    Result<std::string> found = s.FindConfigFile();
    if (!found.ok()) return found.error();
    s.config_file = found.value();
  }
  return s.WriteTo(s.config_file, /*exclusive=*/false);
}

Error ConfigStore::createSettingsFile() {
  const State& s = *state_;
  if (s.config_paths.empty()) return Error("missing configuration for 'configPath'");
  // Uses the first search directory, with the set type as extension. With no type the name ends in
  // a dot, and WriteTo returns its error about the type.
  const std::string target = JoinPath(s.config_paths.front(), s.config_name + "." + s.config_type);
  if (Stat(target) != PathState::kMissing) {
    return Error("Config File " + QuoteText(target) + " Already Exists");
  }
  return s.WriteTo(target, /*exclusive=*/true);
}

Error ConfigStore::saveConfig() {
  const std::string path = settingsFileInUse();
  std::error_code ec;
  // Only a definite not_found, or no path at all, leads to creation; a status that fails for
  // another reason goes to writeSettings.
  const bool missing =
      path.empty() || (std::filesystem::status(std::filesystem::u8path(path), ec).type() ==
                       std::filesystem::file_type::not_found);
  return missing ? createSettingsFile() : writeSettings();
}

// Drops layers, search paths, file and type alike, so the set-up calls have to be repeated.
void ConfigStore::Reset() { state_ = std::make_unique<State>(); }

void ConfigStore::SetForTesting(std::string_view key, Value value) {
  config::InsertPath(state_->file_layer, config::LowerKey(key), std::move(value));
}

std::vector<std::string> EnvVariablesFor(std::string_view key) {
  std::vector<std::string> names{UpperKey(key)};
  // Many shells cannot set a variable whose name has a dash, so "server-url" yields SERVER-URL and
  // then SERVER_URL, tried in that order by EnvValue.
  if (key.find('-') != std::string_view::npos) {
    std::string underscored = names.front();
    for (char& c : underscored) {
      if (c == '-') c = '_';
    }
    names.push_back(std::move(underscored));
  }
  return names;
}

ConfigStore& Config() {
  static ConfigStore store;
  return store;
}

}  // namespace brindle
