// Which of a job's values are secrets to mask in its log, and the forms they may
// take there.
//
// Name patterns (mask_env_vars: "*_TOKEN", "DB_PASSWORD") pick variables of the
// job's env_vars: `*` matches any run of bytes, and ASCII letters match in
// either case. A picked variable's value is masked as it is and, because a
// program may print it changed, also: each line of a value of several lines;
// JSON-escaped (as most encoders write it, and with every non-ASCII character
// as a \u escape); percent-encoded (every byte but letters, digits and -._~,
// with upper- or lower-case hex digits); and, for values of 12 bytes or more,
// base64-encoded at each of the three byte offsets it can have inside a longer
// encoded text (only the characters its own bytes decide). A value shorter than
// 6 bytes would mask ordinary words: it is left alone and its variable named, so
// the caller can say so in the log (never the value); a line shorter than that
// is left alone likewise. This is best effort: a program that prints a secret in
// any other form (split, reversed, hashed) shows it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::job {

inline constexpr std::size_t kMinSecretBytes = 6;
inline constexpr std::size_t kMinBase64Bytes = 12;

// True when `name` matches `pattern` (`*` any run of bytes, ASCII case ignored).
bool NameMatches(std::string_view pattern, std::string_view name);

struct Secrets {
  std::vector<std::string> forms;      // every form of every picked value, each once
  std::vector<std::string> too_short;  // picked variables whose values are 1 to 5 bytes
  std::size_t masked_variables = 0;    // picked variables whose values are masked
};
Secrets CollectSecrets(std::span<const std::string> patterns,
                       const std::map<std::string, std::string>& env_vars);

// The forms of one value of at least kMinSecretBytes, appended to `out`
// (perhaps some more than once).
void AppendSecretForms(std::string_view value, std::vector<std::string>& out);

// The log entry naming the variables left unmasked for being too short.
std::string TooShortText(std::span<const std::string> names);

}  // namespace brindle::job
