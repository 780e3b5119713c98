/*
 * Splits an image name into registry domain, path, tag and digest, and escapes text for request
 * URLs. ParseImageReference matches the whole name against one regular expression, then decides
 * whether the first component is a registry and fills in Docker's defaults. FamiliarName undoes
 * those defaults, and PullTag picks the part to pull by, a digest before a tag.
 */
#include "docker/image_ref.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "util/strings.h"

namespace brindle::docker {
namespace {

constexpr std::string_view kDefaultDomain = "docker.io";

// Compiled once, on first use; C++ makes that initialization thread-safe.
const RE2& referenceRegex() {
  // name [":" tag] ["@" digest]; name = [domain "/"] component ("/" component)*
  static const RE2 re(
      "((?:(?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])"
      "(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*|\\[[a-fA-F0-9:]+\\])"
      "(?::[0-9]+)?/)?"
      "[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*)*)"
      "(?::([\\w][\\w.-]{0,127}))?"
      "(?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?");
  return re;
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which
  // bytes above 127 could otherwise become.
  for (unsigned char c : s) {
    if (isUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      AppendHex(out, c, 2, /*upper=*/true);
    }
  }
  return out;
}

}  // namespace

std::string ImageReference::FamiliarName() const {
  if (domain != kDefaultDomain) return domain + "/" + path;
  // 8 is the length of "library/". "library/python" becomes "python", but "library/a/b" stays
  // whole.
  if (path.rfind("library/", 0) == 0 && path.find('/', 8) == std::string::npos) {
    return path.substr(8);
  }
  return path;
}

std::string ImageReference::PullTag() const {
  if (!digest.empty()) return digest;
  if (!tag.empty()) return tag;
  return "latest";
}

Result<ImageReference> ParseImageReference(std::string_view name) {
  if (name.empty()) return Error("repository name must have at least one component");
  std::string repo, tag, digest;
  const re2::StringPiece input(name.data(), name.size());
  if (!RE2::FullMatch(input, referenceRegex(), &repo, &tag, &digest)) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The lowercase retry only picks the clearer message; the name is refused either way.
    if (RE2::FullMatch(lower, referenceRegex())) {
      return Error("invalid reference format: repository name must be lowercase");
    }
    return Error("invalid reference format");
  }
  if (repo.size() > 255) return Error("repository name must not be more than 255 characters");

  ImageReference ref;
  ref.tag = std::move(tag);
  ref.digest = std::move(digest);
  // The first component names a registry only when it looks like a host.
  const std::size_t slash = repo.find('/');
  const std::string first = slash == std::string::npos ? "" : repo.substr(0, slash);
  const bool hasUpper =
      std::any_of(first.begin(), first.end(), [](unsigned char c) { return std::isupper(c); });
  // "user/app" goes to docker.io, while "localhost/app" and "registry:5000/app" name their
  // registry. An uppercase letter also marks a host, since the grammar allows none in a path
  // component.
  if (slash == std::string::npos ||
      (first.find_first_of(".:") == std::string::npos && first != "localhost" && !hasUpper)) {
    ref.domain = std::string(kDefaultDomain);
    ref.path = repo;
  } else {
    ref.domain = first;
    ref.path = repo.substr(slash + 1);
  }
  // Must come before the library step, so that "index.docker.io/python" also ends up as
  // "library/python" on docker.io.
  if (ref.domain == "index.docker.io") ref.domain = std::string(kDefaultDomain);
  if (ref.domain == kDefaultDomain && ref.path.find('/') == std::string::npos) {
    ref.path = "library/" + ref.path;
  }
  return ref;
}

std::string EscapePath(std::string_view s) { return escape(s, "/:@+"); }
// Nothing extra is kept, so "a/b" becomes "a%2Fb".
std::string EscapeQuery(std::string_view s) { return escape(s, ""); }

}  // namespace brindle::docker
