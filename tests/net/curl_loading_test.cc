// libcurl is opened on first use: what the program says when it cannot be.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "docker/engine_client.h"
#include "net/curl_handles.h"
#include "net/http_client.h"

namespace brindle {
namespace {

TEST(CurlLoadingTest, ProblemsNameTheLibraryAndWhatIsWrong) {
  EXPECT_EQ(curl::LoadProblemFor("libbrindle-no-such-library.so.4"),
            "cannot load libcurl: libbrindle-no-such-library.so.4: cannot open shared object "
            "file: No such file or directory");
  // A library that is not libcurl lacks its entry points.
  EXPECT_EQ(curl::LoadProblemFor("libz.so.1"),
            "cannot load libcurl: libz.so.1 lacks curl_global_init");
  EXPECT_EQ(curl::LoadProblemFor("libcurl.so.4"), "");
}

// Every exchange then fails with the problem as its cause (a job-server request
// fails where it is built, as it cannot even parse its URL). The check runs in a
// fresh process (the death test's threadsafe style re-runs the test program),
// where nothing has opened libcurl yet.
TEST(CurlLoadingTest, ExchangesFailWithTheProblemWhenLibcurlCannotBeOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        curl::SetLibraryForTesting("libbrindle-no-such-library.so.4");
        const std::string cause =
            "cannot load libcurl: libbrindle-no-such-library.so.4: cannot open shared object "
            "file: No such file or directory";
        http::Request request;
        request.method = "GET";
        request.url = "http://127.0.0.1:1/job/fetch_job";
        const http::Outcome outcome = http::HttpClient().Send(request);
        const auto* failure = std::get_if<http::Failure>(&outcome);
        const bool http_ok =
            failure != nullptr && failure->stage == http::FailStage::kBuild &&
            failure->message == "Get \"http://127.0.0.1:1/job/fetch_job\": " + cause;

        auto settings = docker::MakeSettings("tcp://127.0.0.1:1", "", "", false);
        auto client = docker::EngineClient::Make(settings.value());
        const Error ping = client.value()->Ping(std::chrono::seconds(5));
        const bool engine_ok = ping.message() == "error during connect: " + cause;
        if (!http_ok || !engine_ok) {
          std::fprintf(stderr, "http: %s\nengine: %s\n", failure ? failure->message.c_str() : "-",
                       ping.message().c_str());
          std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brindle
