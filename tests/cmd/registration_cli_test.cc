// The register, unregister and reset-token commands through the real binary,
// with answers typed on standard input and a fake job server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/run_binary.h"

namespace brindle::testing {
namespace {

// A version 4 UUID has a 4 at the start of its third group and one of 8, 9, a or b at the start of
// the fourth. Only lower-case digits match.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class RegistrationCliTest : public ::testing::Test {
 protected:
  // All runs of one test share home_, so what one command saves is read by the next. Status 0 is
  // expected even from a refused or failed registration: these commands report such outcomes in
  // their text only.
  RunResult Brindle(std::vector<std::string> args, std::string stdin_text = "") {
    RunOptions options;
    options.args = std::move(args);
    options.stdin_text = std::move(stdin_text);
    options.env_set = {{kHomeVariable, home_.path()}};
    // An inherited variable of the first three names could override the configuration key of that
    // name, and a proxy variable could send the requests somewhere other than the fake server.
    options.env_unset = {"SERVER-URL", "TOKEN",       "RUNNERID",    "HTTP_PROXY",
                         "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                         "all_proxy",  "NO_PROXY",    "no_proxy"};
    RunResult result = RunProgram(options);
    // This has to be an EXPECT, because the ASSERT macros work only in functions that return void.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result;
  }
  std::string ConfigPath() const { return home_.Join(".brindle/config.yaml"); }
  std::string ConfigText() const { return ReadFile(ConfigPath()); }
  // The value of `key` in the saved file, as written there (quotes kept).
  std::string Saved(const std::string& key) const {
    std::smatch m;
    // The match results point into this string, so it needs a name and must live until the value
    // has been copied out.
    const std::string text = ConfigText();
    // The key has to start a line, so asking for "url" would not find "server-url". A key that is
    // not there gives "<absent>", while one saved with an empty value gives two quote characters.
    // The key goes into the pattern unescaped, so it must not contain regex operators.
    const std::regex line("(^|\n)" + key + ": ([^\n]*)");
    return std::regex_search(text, m, line) ? m[2].str() : "<absent>";
  }
  void SaveConfig(const std::string& text) {
    // Writing the file needs its folder, which does not exist until a command or this call creates
    // it.
    std::filesystem::create_directories(home_.Join(".brindle"));
    WriteFile(ConfigPath(), text);
  }
  RunResult RegisterWithFlags(const std::string& token) {
    return Brindle({"register", "--server-url", server_.url(), "--token", token});
  }

  TempDir home_;
  FakeServer server_;
};

TEST_F(RegistrationCliTest, RegisterWithBothFlagsAsksNothingAndStoresTheRegistration) {
  server_.On("POST", "/runner/register_runner", Reply::Status(200));
  const RunResult r = RegisterWithFlags("reg-token");
  EXPECT_EQ(r.out, "Runner registered successfully\n");

  EXPECT_EQ(Saved("server-url"), server_.url());
  EXPECT_EQ(Saved("token"), "reg-token");
  const std::string id = Saved("runnerid");
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
#ifndef _WIN32  // the file's access on Windows is its folder's
  // The mask leaves only the nine access bits. The file holds the token, so nobody but its owner
  // may read or write it.
  EXPECT_EQ(std::filesystem::status(ConfigPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  const auto requests = server_.Requests();
  // An ASSERT, since the next lines index the list and must not run when it is empty.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer reg-token");
  // The id sent to the server has to be the very one that was saved; the later unregister request
  // identifies the runner by it.
  EXPECT_NE(requests[0].body.find("\"id\":\"" + id + "\""), std::string::npos);
}

TEST_F(RegistrationCliTest, MissingAnswersAreAskedForInOrder) {
  // A reply set with On is used again and again, so this one line serves the registrations of all
  // the cases.
  server_.On("POST", "/runner/register_runner", Reply::Status(200));
  const std::string url = server_.url();
  struct Case {
    std::vector<std::string> flags;
    std::string input;
    std::string prompts;
  };
  // Only the answers missing from the flags are asked for, the URL before the token. The prompts
  // run together on one line because nothing echoes the typed line ends. In the row with extra
  // words the rest of the line is dropped, so "extra" does not become the token.
  const std::vector<Case> cases = {
      {{}, url + "\ntyped-token\n", "Enter the server URL: Enter the registration token: "},
      {{}, url + "\r\ntyped-token\r\n", "Enter the server URL: Enter the registration token: "},
      {{},
       "  " + url + " \n\ttyped-token \n",
       "Enter the server URL: Enter the registration token: "},
      {{},
       url + " extra words\ntyped-token\n",
       "Enter the server URL: Enter the registration token: "},
      {{"--server-url", url}, "typed-token\n", "Enter the registration token: "},
      {{"--token", "typed-token"}, url + "\n", "Enter the server URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Without this the registration saved by the previous case would make register refuse the next
    // one.
    std::filesystem::remove_all(home_.Join(".brindle"));
    // The recorded requests are dropped too, so that a size of exactly 1 belongs to this case.
    server_.ClearRequests();
    std::vector<std::string> args = {"register"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = Brindle(args, c.input);
    EXPECT_EQ(r.out, c.prompts + "Runner registered successfully\n");
    EXPECT_EQ(Saved("server-url"), url);
    EXPECT_EQ(Saved("token"), "typed-token");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer typed-token");
  }
}

TEST_F(RegistrationCliTest, FailedRegistrationStoresNothing) {
  // Empty answers: the URL has no scheme, so the request cannot be sent.
  RunResult r = Brindle({"register"}, "\n\n");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text after the prefix, the reason for the failed request, is left open.
  EXPECT_EQ(r.out.rfind("Enter the server URL: Enter the registration token: Registration failed: "
                        "failed to send request: ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // One line end, already known to be the last character, means that the prompts and the reason
  // for the failure share a single line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  // End of input answers empty too.
  r = Brindle({"register"});
  EXPECT_NE(r.out.find("Registration failed: failed to send request: "), std::string::npos);

  server_.On("POST", "/runner/register_runner", Reply::Status(401));
  r = RegisterWithFlags("t");
  EXPECT_EQ(r.out, "Registration failed: server returned non-OK status: 401\n");
  // Checked after three failed attempts in the same home: empty answers, end of input, and a
  // refusal by the server.
  EXPECT_EQ(Saved("server-url"), "<absent>");
  EXPECT_EQ(Saved("runnerid"), "<absent>");
}

TEST_F(RegistrationCliTest, RegisterRefusesWhenAlreadyRegistered) {
  SaveConfig("runnerid: old-id\nserver-url: http://old.example\ntoken: old\n");
  // Flags and typed input are both supplied, yet neither is used: the check for an existing
  // registration comes before any prompt or request.
  const RunResult r = Brindle({"register", "--server-url", server_.url(), "--token", "new"}, "x\n");
  EXPECT_EQ(r.out,
            "Runner is already registered. Please unregister first if you want to register "
            "again.\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(ConfigText(), "runnerid: old-id\nserver-url: http://old.example\ntoken: old\n");
}

TEST_F(RegistrationCliTest, UnregisterClearsTheKeysAndAllowsANewRegistration) {
  server_.On("POST", "/runner/register_runner", Reply::Status(200));
  server_.On("POST", "/runner/unregister_runner", Reply::Status(200));
  RegisterWithFlags("tok-1");
  const std::string first_id = Saved("runnerid");

  RunResult r = Brindle({"unregister"});
  EXPECT_EQ(r.out, "Runner unregistered successfully\n");
  // Unregistering keeps the keys and sets them to empty text, which the file shows as a pair of
  // quotes.
  for (const char* key : {"runnerid", "server-url", "token"}) EXPECT_EQ(Saved(key), "\"\"") << key;
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Entry 0 is the registration, so entry 1 is the unregister request. It has to carry the saved
  // token and id, which means that both are read before the keys are cleared.
  EXPECT_EQ(requests[1].target, "/runner/unregister_runner");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok-1");
  EXPECT_NE(requests[1].body.find("\"id\":\"" + first_id + "\""), std::string::npos);

  // The second attempt stops at the empty server URL and sends nothing, so the count stays at 2.
  r = Brindle({"unregister"});
  EXPECT_EQ(r.out, "Server URL is not set. Runner is not registered.\n");
  EXPECT_EQ(server_.RequestCount(), 2u);

  // An empty runnerid counts as not registered, so register goes ahead and makes a new id instead
  // of reusing the old one.
  r = RegisterWithFlags("tok-2");
  EXPECT_EQ(r.out, "Runner registered successfully\n");
  const std::string second_id = Saved("runnerid");
  EXPECT_TRUE(std::regex_match(second_id, kUuidV4)) << second_id;
  EXPECT_NE(second_id, first_id);
}

TEST_F(RegistrationCliTest, FailedUnregisterKeepsTheRegistration) {
  const std::string saved = "runnerid: the-id\nserver-url: " + server_.url() + "\ntoken: tok\n";
  SaveConfig(saved);
  server_.On("POST", "/runner/unregister_runner", Reply::Status(500));
  const RunResult r = Brindle({"unregister"});
  EXPECT_EQ(r.out, "failed to unregister: server returned non-OK status: 500\n");
  // The whole text is compared: the keys may be cleared only after the server has accepted the
  // request.
  EXPECT_EQ(ConfigText(), saved);
}

TEST_F(RegistrationCliTest, ResetTokenReplacesOnlyTheToken) {
  // The missing registration is noticed before the prompt, so the typed answer is not read and the
  // output holds no "Enter the new token".
  RunResult r = Brindle({"reset-token"}, "new\n");
  EXPECT_EQ(r.out,
            "Server URL is not set. Runner is not registered. Please register runner first.\n");

  SaveConfig("runnerid: the-id\nserver-url: http://job.example\ntoken: old\n");
  // An empty answer is accepted as a token and stored as such; it does not keep the old one.
  r = Brindle({"reset-token"}, "\n");
  EXPECT_EQ(r.out, "Enter the new token: Token reset successfully!!!\n");
  EXPECT_EQ(Saved("token"), "\"\"");

  r = Brindle({"reset-token", "--token", "flag-token"});
  EXPECT_EQ(r.out, "Token reset successfully!!!\n");
  // The other two keys are unchanged, and the count of 0 below shows that the token is replaced
  // locally, without telling the server.
  EXPECT_EQ(ConfigText(), "runnerid: the-id\nserver-url: http://job.example\ntoken: flag-token\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The token travels only in the Authorization header: no console line of a
// succeeding or failing exchange shows it.
TEST_F(RegistrationCliTest, TokenNeverReachesTheConsole) {
  const std::string secret = "SECRET-7f3a9c-TOKEN";
  // Looks at both streams of a run; the label tells which step failed.
  auto expect_hidden = [&](const RunResult& r, const char* what) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << what << ": " << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << what << ": " << r.err;
  };
  // The order of the steps matters. A rejected registration saves nothing, so the following
  // register runs are not refused as already registered and really reach the code that handles the
  // token.
  server_.Once("POST", "/runner/register_runner", Reply::Status(401));
  expect_hidden(RegisterWithFlags(secret), "register 401");
  // The bracket in this address is never closed, so the run fails on the URL itself.
  expect_hidden(Brindle({"register", "--server-url", "http://[::1", "--token", secret}),
                "register bad URL");
  // A second server is started only to obtain an address that was valid a moment ago. Its URL is
  // read before the stop; afterwards nothing listens there and the connection is refused.
  FakeServer stopped;
  const std::string refused = stopped.url();
  stopped.Stop();
  expect_hidden(Brindle({"register", "--server-url", refused, "--token", secret}),
                "register refused");
  server_.On("POST", "/runner/register_runner", Reply::Status(200));
  expect_hidden(RegisterWithFlags(secret), "register ok");
  // The failing unregister comes first because it keeps the registration; the other way round
  // there would be no token left to send.
  server_.Once("POST", "/runner/unregister_runner", Reply::Status(500));
  expect_hidden(Brindle({"unregister"}), "unregister 500");
  server_.Once("POST", "/runner/unregister_runner", Reply::Status(200));
  expect_hidden(Brindle({"unregister"}), "unregister ok");
  // The secret did travel, in the header only.
  for (const RecordedRequest& req : server_.Requests()) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + secret);
    EXPECT_EQ(req.body.find(secret), std::string::npos);
  }
  // The four are the registrations answered 401 and 200 and the unregister requests answered 500
  // and 200. The bad URL and the refused connection never get to this server.
  EXPECT_EQ(server_.RequestCount(), 4u);
}

}  // namespace
}  // namespace brindle::testing
