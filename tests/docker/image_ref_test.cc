/*
 * Checks how an image name is split into domain, short name and the tag or digest to pull, and how
 * names are escaped for request URLs. One table holds names that must parse, with the defaults
 * they pick up, and another holds names that must be refused, with the exact message. The escaping
 * tests stand apart and use no parsed reference.
 */
#include "docker/image_ref.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindle::docker {
namespace {

TEST(ImageReferenceTest, ShortFormAndPullTag) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string name, familiar, tag, domain;
  };
  // The first component counts as a domain when it has a dot or a port, or is "localhost"; "user"
  // in user/app is none, so docker.io applies. The short form drops docker.io, its index.docker.io
  // alias and "library/". A digest beats a tag, and a colon before a slash belongs to a port.
  const std::vector<Case> cases = {
      {"python", "python", "latest", "docker.io"},
      {"python:3.12-slim", "python", "3.12-slim", "docker.io"},
      {"library/python:3", "python", "3", "docker.io"},
      {"docker.io/library/python", "python", "latest", "docker.io"},
      {"index.docker.io/user/app", "user/app", "latest", "docker.io"},
      {"user/app@" + digest, "user/app", digest, "docker.io"},
      {"user/app:1.0@" + digest, "user/app", digest, "docker.io"},
      {"localhost/app", "localhost/app", "latest", "localhost"},
      {"registry.example.com:5000/team/app:v2", "registry.example.com:5000/team/app", "v2",
       "registry.example.com:5000"},
      {"[::1]:5000/app", "[::1]:5000/app", "latest", "[::1]:5000"},
      {"a__b/c-d.e:T_1", "a__b/c-d.e", "T_1", "docker.io"},
  };
  for (const Case& c : cases) {
    Result<ImageReference> ref = ParseImageReference(c.name);
    ASSERT_TRUE(ref.ok()) << c.name << ": " << ref.error().message();
    EXPECT_EQ(ref.value().FamiliarName(), c.familiar) << c.name;
    EXPECT_EQ(ref.value().PullTag(), c.tag) << c.name;
    EXPECT_EQ(ref.value().domain, c.domain) << c.name;
  }
}

TEST(ImageReferenceTest, RefusesWhatIsNotAReference) {
  struct Case {
    std::string name, error;
  };
  // Two entries sit just past a limit: a tag of 129 characters, where 128 are allowed, and a name
  // of 2 + 254 = 256, where 255 are. Characters such as "?", "#" and "%" are refused because they
  // would change the meaning of a request URL.
  const std::vector<Case> cases = {
      {"", "repository name must have at least one component"},
      {"Python", "invalid reference format: repository name must be lowercase"},
      {"../../containers/x", "invalid reference format"},
      {"a?b", "invalid reference format"},
      {"a#b", "invalid reference format"},
      {"a b", "invalid reference format"},
      {"a/", "invalid reference format"},
      {"a:", "invalid reference format"},
      {"a%2F..", "invalid reference format"},
      {"python:" + std::string(129, 't'), "invalid reference format"},
      {"a@sha256:abc", "invalid reference format"},
      {"x/" + std::string(254, 'a'), "repository name must not be more than 255 characters"},
  };
  for (const Case& c : cases) {
    Result<ImageReference> ref = ParseImageReference(c.name);
    ASSERT_FALSE(ref.ok()) << c.name;
    EXPECT_EQ(ref.error().message(), c.error) << c.name;
  }
}

// A path keeps "/", ":", "@" and "+" as they are, while a query value has its separators escaped
// too. "%" itself becomes "%25", so text that already looks escaped is not decoded into something
// else.
TEST(ImageReferenceTest, Escaping) {
  EXPECT_EQ(EscapePath("reg:5000/a/b@sha256:ab+c"), "reg:5000/a/b@sha256:ab+c");
  EXPECT_EQ(EscapePath("a?b#c d%"), "a%3Fb%23c%20d%25");
  EXPECT_EQ(EscapeQuery("reg:5000/a&b=c"), "reg%3A5000%2Fa%26b%3Dc");
}

}  // namespace
}  // namespace brindle::docker
