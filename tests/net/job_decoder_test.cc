/*
 * Feeds literal JSON bodies to DecodeJob and pins down either the decoded Job or the exact error
 * text. Bodies that should decode go through ExpectJob, which compares the result with a Want;
 * tables of bad bodies compare the message instead. Together the tables fix which error wins: a
 * syntax error anywhere beats a kind mismatch, and among mismatches the first one is reported.
 * Cases share no state, since each makes its own DecodeJob call.
 */
#include "net/job_decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindle {
namespace {

using Deps = std::vector<std::string>;
using Vars = std::map<std::string, std::string>;

// Tables fill this by position, so the member order must stay id, image, deps, vars, script.
// Members left out become empty strings or nullopt, which is why {} stands for a job with nothing
// set.
struct Want {
  std::string id, image;
  // nullopt means the key was absent or null, while Deps{} means an empty list was sent. The two
  // compare unequal, so a decoder that mixed them up would fail here.
  std::optional<Deps> deps;
  std::optional<Vars> vars;
  std::string script;
};

// The ASSERT returns from this helper only, so a body that fails to decode skips its own field
// checks and the caller's loop goes on to the next case.
void ExpectJob(std::string_view body, const Want& want) {
  // Table cases fail on the same lines below, so the trace is what tells which body was at fault.
  SCOPED_TRACE(std::string(body));
  Result<Job> r = DecodeJob(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Job& j = r.value();
  EXPECT_EQ(j.ID, want.id);
  EXPECT_EQ(j.Image, want.image);
  EXPECT_EQ(j.Dependency, want.deps);
  EXPECT_EQ(j.Env_vars, want.vars);
  EXPECT_EQ(j.Script, want.script);
}

TEST(JobDecoderTest, WorkedExample) {
  // Inside the raw literals, \" and \n are JSON escapes that the decoder must resolve. The
  // expected script is an ordinary literal, so it holds a real quote and a real newline.
  ExpectJob(
      R"({"id":"exec-42","image":"python:3.12-slim","dependency":["requests","numpy==2.1.0"],)"
      R"("env_vars":{"MODE":"test"},"script":"print(\"hello\")\n"})",
      {"exec-42", "python:3.12-slim", Deps{"requests", "numpy==2.1.0"}, Vars{{"MODE", "test"}},
       "print(\"hello\")\n"});
}

TEST(JobDecoderTest, AcceptedBodies) {
  struct Case {
    std::string body;
    Want want;
  };
  const std::vector<Case> cases = {
      {"null", {}},
      {" \t\r\n null \n", {}},
      {"{}", {}},
      {" {\n\"id\" : \"a\" ,\t\"dependency\":[ ] }\r\n", {"a", "", Deps{}, std::nullopt, ""}},
      // Keys in other letter case, including the long s that folds to 's'.
      {R"({"ID":"a","Image":"i","DEPENDENCY":["x"],"ENV_VARS":{"K":"v"},"Script":"s"})",
       {"a", "i", Deps{"x"}, Vars{{"K", "v"}}, "s"}},
      {"{\"\xC5\xBF"
       "cript\":\"s\",\"env_var\xC5\xBF\":{}}",
       {"", "", std::nullopt, Vars{}, "s"}},
      {R"({"\u0069\u0044":"escaped key"})", {"escaped key", "", std::nullopt, std::nullopt, ""}},
      // Dotless i does not fold to i: an unknown key.
      {"{\"\xC4\xB1"
       "d\":\"x\"}",
       {}},
      // Unknown members of any kind are skipped.
      {R"({"x":{"y":[1,-2.5e+3,{"z":null}],"w":true},"id":"a","n":0,"f":false,"s":"\u0000"})",
       {"a", "", std::nullopt, std::nullopt, ""}},
      // null keeps text empty and lists and maps absent.
      {R"({"id":null,"image":null,"dependency":null,"env_vars":null,"script":null})", {}},
      {R"({"dependency":["a",null,"b"],"env_vars":{"A":null}})",
       {"", "", Deps{"a", "", "b"}, Vars{{"A", ""}}, ""}},
      // Repeated keys: the later value wins, a repeated env_vars merges.
      {R"({"id":"a","ID":"b"})", {"b", "", std::nullopt, std::nullopt, ""}},
      {R"({"id":"a","id":null})", {"a", "", std::nullopt, std::nullopt, ""}},
      {R"({"dependency":["a","b"],"dependency":["c"]})", {"", "", Deps{"c"}, std::nullopt, ""}},
      {R"({"dependency":["a"],"dependency":null})", {}},
      {R"({"env_vars":{"A":"1","B":"2"},"Env_Vars":{"B":"3","C":"4"}})",
       {"", "", std::nullopt, Vars{{"A", "1"}, {"B", "3"}, {"C", "4"}}, ""}},
      {R"({"env_vars":{"A":"1"},"env_vars":null,"env_vars":{"C":"4"}})",
       {"", "", std::nullopt, Vars{{"C", "4"}}, ""}},
      {R"({"env_vars":{"A":"1","A":"2"}})", {"", "", std::nullopt, Vars{{"A", "2"}}, ""}},
      // Escapes, surrogate pairs, and the U+FFFD replacements.
      {R"({"script":"q\"b\\s\/ \b\f\n\r\t \u00e9 \ud83d\ude00"})",
       {"", "", std::nullopt, std::nullopt, "q\"b\\s/ \b\f\n\r\t \xC3\xA9 \xF0\x9F\x98\x80"}},
      {R"({"script":"\ud800|\udc00|\ud800\u0041|\ud800\ud800\udc00"})",
       {"", "", std::nullopt, std::nullopt,
        "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"
        "A|\xEF\xBF\xBD\xF0\x90\x80\x80"}},
      {"{\"id\":\"a\xFF"
       "b\xE2\x82\",\"env_vars\":{\"k\xC0\":\"\xED\xA0\x80\"}}",
       {"a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD\xEF\xBF\xBD",
        "", std::nullopt, Vars{{"k\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}, ""}},
      {std::string("{\"script\":\"nul \\u0000 raw \x7F\"}"),
       {"", "", std::nullopt, std::nullopt, std::string("nul \0 raw \x7F", 11)}},
  };
  for (const Case& c : cases) ExpectJob(c.body, c.want);
}

TEST(JobDecoderTest, SyntaxErrors) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Messages name the first byte that cannot continue the input, or report its end when the bytes
  // run out: "nul" is merely cut short, while "nulL" names the L. In 01 the number is complete
  // after the 0, so the 1 is reported as following a key:value pair.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"id":"a")", "unexpected end of JSON input"},
      {R"({"id":"a)", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"nullx", "invalid character 'x' after top-level value"},
      {"nul", "unexpected end of JSON input"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"id":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({id:"a"})", "invalid character 'i' looking for beginning of object key string"},
      {R"({"id" "a"})", "invalid character '\"' after object key"},
      {R"({"id":"a" "b":"c"})", "invalid character '\"' after object key:value pair"},
      {R"({"x":[1,2,]})", "invalid character ']' looking for beginning of value"},
      {R"({"x":[1 2]})", "invalid character '2' after array element"},
      {R"({"dependency":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"x":01})", "invalid character '1' after object key:value pair"},
      {R"({"x":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"x":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"x":-})", "invalid character '}' in numeric literal"},
      {"{\"id\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"id":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"id":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      // A kind mismatch earlier does not hide a syntax error later.
      {R"({"id":1,"x":[})", "invalid character '}' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Job> r = DecodeJob(c.body);
    // Unlike in ExpectJob, this returns from the whole test, so the first body wrongly accepted
    // leaves the remaining cases unrun. It also keeps error() from being read on a successful
    // result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(JobDecoderTest, WrongKindsFailTheWholeJob) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A mismatch inside a list or map names the field but gives the element's type: "dependency":"x"
  // fails against list of text, ["a",1] against text. Neither the index nor the map key appears in
  // the message.
  const std::vector<Case> cases = {
      {"[]", "json: cannot decode array into a job"},
      {R"("job")", "json: cannot decode string into a job"},
      {"12", "json: cannot decode number into a job"},
      {"true", "json: cannot decode bool into a job"},
      {R"({"id":1,"script":"s"})", "json: cannot decode number into field \"id\" of type text"},
      {R"({"image":true})", "json: cannot decode bool into field \"image\" of type text"},
      {R"({"script":{}})", "json: cannot decode object into field \"script\" of type text"},
      {R"({"dependency":"x"})",
       "json: cannot decode string into field \"dependency\" of type list of text"},
      {R"({"dependency":["a",1]})",
       "json: cannot decode number into field \"dependency\" of type text"},
      {R"({"env_vars":5})",
       "json: cannot decode number into field \"env_vars\" of type map of text"},
      {R"({"env_vars":[]})",
       "json: cannot decode array into field \"env_vars\" of type map of text"},
      {R"({"env_vars":{"A":1}})",
       "json: cannot decode number into field \"env_vars\" of type text"},
      // The first mismatch is the one reported.
      {R"({"id":[],"image":1})", "json: cannot decode array into field \"id\" of type text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Job> r = DecodeJob(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(JobDecoderTest, NestingIsLimitedWithoutExhaustingTheStack) {
  // Puts depth arrays under an unknown key, so the total nesting is depth + 1; nested(2) gives
  // {"x":[[]],"id":"a"}.
  auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"id":"a"})";
  };
  // The job object is one level, so 9999 arrays inside it reach the limit exactly.
  Result<Job> at_limit = DecodeJob(nested(kMaxJsonDepth - 1));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  // id comes after the nested arrays, so this shows that decoding resumes at the right place once
  // they have been skipped.
  EXPECT_EQ(at_limit.value().ID, "a");
  Result<Job> over = DecodeJob(nested(kMaxJsonDepth));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "exceeded max depth");
  // These bodies are also never closed, so only failure is checked, not which error is given.
  // Their size would overrun the stack of a decoder that recursed once per bracket without a
  // limit.
  EXPECT_FALSE(DecodeJob(std::string(1'000'000, '[')).ok());
  // Here the brackets begin where a known field expects text, rather than under a key that is
  // skipped.
  EXPECT_FALSE(DecodeJob(R"({"env_vars":{"A":)" + std::string(200'000, '{')).ok());
}

}  // namespace
}  // namespace brindle
