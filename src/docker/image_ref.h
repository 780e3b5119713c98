// Docker image references ("python", "user/app:1.2", "registry:5000/a/b@sha256:...").
//
// Parsing checks the reference grammar before a name is put into any request, so
// a job's image name can never bend a request path or query. Pure functions; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace brindle::docker {

struct ImageReference {
  std::string domain;  // "docker.io" when the name has no registry part
  std::string path;    // "library/python" for a single-component docker.io name
  std::string tag;     // empty when absent
  std::string digest;  // empty when absent

  // The short form: the docker.io registry and its library namespace left out.
  std::string FamiliarName() const;
  // What a pull asks for: the digest if any, else the tag, else "latest".
  std::string PullTag() const;
};

// Fails with "invalid reference format" (or a more precise reference error).
Result<ImageReference> ParseImageReference(std::string_view name);

// Percent-escapes a value for a request path: keeps unreserved characters and the
// ones a reference may hold ("/", ":", "@", "+"), escapes everything else.
std::string EscapePath(std::string_view s);
// Percent-escapes a query value (only unreserved characters stay).
std::string EscapeQuery(std::string_view s);

}  // namespace brindle::docker
