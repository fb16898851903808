// Drive's passing refusals (rate limits, server errors) sent again with growing waits, within
// bounds; every other answer fails at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "drive_service/drive_client.h"
#include "fake_google_server.h"

namespace {

using drive_service::RetryPolicy;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The process-wide policy for one test, put back afterwards.
class PolicyScope {
  public:
    explicit PolicyScope(const RetryPolicy& policy) : saved_(drive_service::retry_policy()) {
        drive_service::set_retry_policy(policy);
    }
    ~PolicyScope() { drive_service::set_retry_policy(saved_); }

  private:
    RetryPolicy saved_;
};

// Short waits so that five attempts take a few tens of milliseconds.
RetryPolicy quick_policy() {
    return {5, milliseconds(5), milliseconds(40), seconds(30)};
}

class DriveRetry : public ::testing::Test {
  protected:
    DriveRetry() {
        drive_service::Credentials credentials;
        credentials.token = google.issue_access_token();
        credentials.token_uri = google.token_uri();
        credentials.client_id = google.client_id();
        credentials.client_secret = google.client_secret();
        client = std::make_unique<drive_service::DriveClient>(google.base_url(), credentials,
                                                              seconds(10));
    }

    // files.generateIds through the client; the error's text when it throws.
    std::string generate_ids() {
        try {
            client->call("reservar un documento en Google Drive", "GET",
                         "/drive/v3/files/generateIds?count=1&space=drive&type=files");
            return "ok";
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }

    std::size_t sent() const { return google.requests("/drive/v3/files/generateIds").size(); }

    fake_google::FakeGoogleServer google;
    std::unique_ptr<drive_service::DriveClient> client;
};

TEST_F(DriveRetry, PassingRefusalsAreSentAgainUntilAnAnswerComes) {
    PolicyScope scope(quick_policy());
    const struct {
        const char* name;
        std::function<void(fake_google::FakeGoogleServer&)> fault;
    } cases[] = {
        {"403 rateLimitExceeded",
         [](auto& g) {
             g.rate_limit_next("/drive/v3/files/generateIds", 403, "rateLimitExceeded", 2);
         }},
        {"403 userRateLimitExceeded",
         [](auto& g) {
             g.rate_limit_next("/drive/v3/files/generateIds", 403, "userRateLimitExceeded", 4);
         }},
        {"429", [](auto& g) { g.fail_next("/drive/v3/files/generateIds", 429, 3); }},
        {"500", [](auto& g) { g.fail_next("/drive/v3/files/generateIds", 500, 1); }},
        {"503 with Retry-After 0",
         [](auto& g) { g.rate_limit_next("/drive/v3/files/generateIds", 503, "", 2, "0"); }},
    };
    const int failures[] = {2, 4, 3, 1, 2};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        google.clear_requests();
        cases[i].fault(google);
        EXPECT_EQ(generate_ids(), "ok");
        EXPECT_EQ(sent(), std::size_t(failures[i] + 1));
    }
}

// Before each wait the process's notice hears how long, which attempt comes next and how many
// the policy allows; none after the last attempt, none once the hook is taken away.
TEST_F(DriveRetry, EachWaitIsAnnouncedBeforeItIsMade) {
    PolicyScope scope(quick_policy());
    std::vector<drive_service::RetryNotice> heard;
    drive_service::set_retry_notice(
        [&heard](const drive_service::RetryNotice& notice) { heard.push_back(notice); });
    google.fail_next("/drive/v3/files/generateIds", 503, 10);
    generate_ids();
    drive_service::set_retry_notice({});
    ASSERT_EQ(heard.size(), 4u);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].next_attempt, int(i) + 2);
        EXPECT_EQ(heard[i].max_attempts, 5);
        EXPECT_EQ(heard[i].status, 503);
        EXPECT_GE(heard[i].wait, milliseconds(5));
    }
    EXPECT_GE(heard[3].wait, milliseconds(40));

    heard.clear();
    google.clear_faults();
    google.fail_next("/drive/v3/files/generateIds", 503, 1);
    EXPECT_EQ(generate_ids(), "ok");
    EXPECT_TRUE(heard.empty());
}

// The bound on attempts: the fifth refusal is the error the caller sees, with the text it
// would have had without retries.
TEST_F(DriveRetry, GivesUpAfterTheLastAttemptWithTheLastAnswer) {
    PolicyScope scope(quick_policy());
    google.rate_limit_next("/drive/v3/files/generateIds", 403, "userRateLimitExceeded", 10);
    EXPECT_EQ(generate_ids(),
              "No se pudo reservar un documento en Google Drive. Google Drive recibio demasiadas "
              "solicitudes; espere un minuto y vuelva a intentarlo. Detalle: HTTP 403, "
              "userRateLimitExceeded.");
    EXPECT_EQ(sent(), 5u);
}

TEST_F(DriveRetry, OtherAnswersAreNotSentAgain) {
    PolicyScope scope(quick_policy());
    for (const int status : {400, 403, 404, 409}) {
        SCOPED_TRACE(status);
        google.clear_requests();
        google.fail_next("/drive/v3/files/generateIds", status, 3);
        EXPECT_NE(generate_ids(), "ok");
        EXPECT_EQ(sent(), 1u);
        google.clear_faults();
    }
    // Without retries asked for (the library's default) a rate limit is one request.
    PolicyScope none(RetryPolicy{});
    google.clear_requests();
    google.rate_limit_next("/drive/v3/files/generateIds", 429, "rateLimitExceeded", 3);
    EXPECT_NE(generate_ids(), "ok");
    EXPECT_EQ(sent(), 1u);
}

// Retry-After is waited for, in seconds or as a date; one beyond the bound ends the call at
// once instead of waiting past it.
TEST_F(DriveRetry, RetryAfterIsHonouredWithinTheBound) {
    PolicyScope scope({5, milliseconds(1), milliseconds(1), seconds(30)});
    using Clock = std::chrono::steady_clock;
    google.rate_limit_next("/drive/v3/files/generateIds", 429, "rateLimitExceeded", 1, "1");
    auto started = Clock::now();
    EXPECT_EQ(generate_ids(), "ok");
    EXPECT_GE(Clock::now() - started, milliseconds(1000));

    google.clear_requests();
    google.rate_limit_next("/drive/v3/files/generateIds", 503, "", 1, "120");
    EXPECT_NE(generate_ids(), "ok");
    EXPECT_EQ(sent(), 1u);
}

TEST(RetryWait, GrowsWithJitterFollowsRetryAfterAndStopsAtTheBounds) {
    const RetryPolicy policy{5, milliseconds(1000), milliseconds(4000), seconds(30)};
    // 2015-10-21 07:28:00 UTC
    const auto now = std::chrono::system_clock::time_point(seconds(1445412480));
    const struct {
        int attempt;
        std::string retry_after;
        milliseconds waited;
        double random;
        std::optional<milliseconds> expected;
    } cases[] = {
        {1, "", milliseconds(0), 0.0, milliseconds(1000)},
        {2, "", milliseconds(0), 0.5, milliseconds(2500)},
        {3, "", milliseconds(0), 0.999, milliseconds(4999)},
        {4, "", milliseconds(0), 0.0, milliseconds(4000)},  // capped at the longest wait
        {5, "", milliseconds(0), 0.0, std::nullopt},        // no attempt left
        {1, "7", milliseconds(0), 0.9, milliseconds(7000)},
        {1, " 3 ", milliseconds(0), 0.9, milliseconds(3000)},
        {1, "Wed, 21 Oct 2015 07:28:05 GMT", milliseconds(0), 0.9, milliseconds(5000)},
        {1, "Wed, 21 Oct 2015 07:27:00 GMT", milliseconds(0), 0.9, milliseconds(0)},  // past
        {1, "soon", milliseconds(0), 0.0, milliseconds(1000)},  // unreadable: exponential
        {1, "-4", milliseconds(0), 0.0, milliseconds(1000)},
        {2, "", milliseconds(28000), 0.0, milliseconds(2000)},
        {2, "", milliseconds(28001), 0.0, std::nullopt},  // past the total
        {1, "31", milliseconds(0), 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.attempt) + " '" + c.retry_after + "'");
        EXPECT_EQ(
            drive_service::retry_wait(policy, c.attempt, c.retry_after, c.waited, now, c.random),
            c.expected);
    }
    EXPECT_EQ(drive_service::retry_wait(RetryPolicy{}, 1, "", milliseconds(0), now, 0.0),
              std::nullopt);
}

}  // namespace
