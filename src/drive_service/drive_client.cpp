/*
 * Sends authorized requests to Drive, renews the access token when needed, repeats refusals that
 * are likely to pass, and turns the failures it handles into exceptions with Spanish text for the
 * user. Both public call methods go through exchange, which copies the token under token_mutex_,
 * sends without that lock and loops until it has an answer or gives up. Once Google refuses the
 * authorization, lost_detail_ makes later calls on the same client fail at once. The retry policy
 * and the notices are shared by the whole process under policy_mutex, and a call uses the policy
 * in force when it starts.
 */
#include "drive_service/drive_client.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "config/config.h"
#include "drive_service/drive_service.h"
#include "drive_service/http_client.h"
#include "drive_service/oauth_flow.h"
#include "drive_service/token_store.h"

namespace drive_service {

namespace {

// What a person can do about an error answer, by its status and Google's reason.
std::string advice_for(int status, const std::string& reason) {
    // The reasons are tested before the plain status because a full quota or a rate limit can also
    // arrive as 403, which would otherwise get the advice about the account.
    if (reason == "storageQuotaExceeded" || reason == "quotaExceeded")
        return "Libere espacio en su Google Drive y vuelva a intentarlo.";
    if (status == 429 || reason == "rateLimitExceeded" || reason == "userRateLimitExceeded")
        return "Google Drive recibio demasiadas solicitudes; espere un minuto y vuelva a "
               "intentarlo.";
    if (status == 403)
        return "Compruebe que la cuenta conectada puede usar Google Drive y vuelva a intentarlo.";
    if (status == 404)
        return "El archivo o la carpeta " + config::DRIVE_FOLDER_NAME +
               " ya no esta en Google Drive; vuelva a intentarlo.";
    if (status >= 500)
        return "Google Drive no responde bien en este momento; vuelva a intentarlo en unos "
               "minutos.";
    return "Vuelva a intentarlo; si se repite, reinicie el programa.";
}

AuthorizationLostError authorization_lost(const std::string& action, const std::string& detail) {
    return AuthorizationLostError(failure_text(
        action,
        "Google ya no acepta la autorizacion de este programa (el acceso fue retirado o "
        "vencio). Vuelva a conectar con Google Drive.",
        detail));
}

// Guards the three variables below, which threads making calls read while others may set them.
std::mutex policy_mutex;
RetryPolicy process_policy;
std::function<void(const RetryNotice&)> process_notice;
std::function<void(std::chrono::milliseconds)> process_silence_notice;

void notify_silence(std::chrono::milliseconds waited) {
    std::function<void(std::chrono::milliseconds)> notify;
    {
        // The function is copied under the lock and run after it is released, so a notice may
        // itself call the setters or retry_policy without deadlocking.
        std::lock_guard lock(policy_mutex);
        notify = process_silence_notice;
    }
    if (notify)
        notify(waited);
}

// Waits between attempts; false when the cancel flag ended the wait.
bool wait_to_retry(std::chrono::milliseconds wait) {
    // A steady clock keeps changes to the system time from stretching or cutting the wait.
    // Sleeping in slices of at most 100 ms lets a cancellation be noticed soon.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (network_waits_cancelled())
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
    }
    return true;
}

// Runs the notice on the thread that is making the request, with neither policy_mutex nor the
// client's token lock held.
void notify_retry(const RetryNotice& notice) {
    std::function<void(const RetryNotice&)> notify;
    {
        std::lock_guard lock(policy_mutex);
        notify = process_notice;
    }
    if (notify)
        notify(notice);
}

// Retry-After as a wait from now: delay-seconds, or an HTTP date (IMF-fixdate, as servers send
// it). Nothing when the text is neither.
std::optional<std::chrono::milliseconds> retry_after_wait(
    const std::string& text, std::chrono::system_clock::time_point now) {
    const QString value = QString::fromStdString(text).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    bool number = false;
    const qlonglong seconds = value.toLongLong(&number);
    // Capped at one day before multiplying, so a huge number cannot overflow: 90000 seconds gives
    // 86,400,000 ms. A signed number such as "+5" or "-5" falls through to the date parser, which
    // rejects it.
    if (number && seconds >= 0 && !value.startsWith('+'))
        return std::chrono::milliseconds(std::min<qlonglong>(seconds, 86400) * 1000);
    // The C locale supplies the English day and month names whatever the user's language is.
    QDateTime date =
        QLocale::c().toDateTime(value, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!date.isValid())
        return std::nullopt;
    // GMT is only literal text in the format, so the parsed date carries local time; this keeps
    // its clock reading and declares it UTC.
    date.setTimeZone(QTimeZone::utc());
    const long long now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A date already past gives zero, meaning an immediate retry, not a negative wait.
    return std::chrono::milliseconds(std::max<long long>(0, date.toMSecsSinceEpoch() - now_ms));
}

double random_fraction() {
    // One generator per thread, so concurrent calls need no lock around it.
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

// Reaches calls that start afterwards; one already under way keeps the copy it took.
void set_retry_policy(const RetryPolicy& policy) {
    std::lock_guard lock(policy_mutex);
    process_policy = policy;
}

// An empty function turns the notice off. A call that has just copied the old one may still run it
// after this returns, so whatever it captured must outlive that.
void set_retry_notice(std::function<void(const RetryNotice&)> notice) {
    std::lock_guard lock(policy_mutex);
    process_notice = std::move(notice);
}

void set_silence_notice(std::function<void(std::chrono::milliseconds waited)> notice) {
    std::lock_guard lock(policy_mutex);
    process_silence_notice = std::move(notice);
}

RetryPolicy retry_policy() {
    std::lock_guard lock(policy_mutex);
    return process_policy;
}

// A 403 passes only with a rate-limit reason; with any other, such as a full storage quota,
// repeating is pointless and the call fails at once.
bool is_passing_refusal(int status, const std::string& reason) {
    return status == 429 || status >= 500 ||
           (status == 403 && (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded"));
}

std::optional<std::chrono::milliseconds> retry_wait(const RetryPolicy& policy, int attempt,
                                                    const std::string& retry_after,
                                                    std::chrono::milliseconds waited,
                                                    std::chrono::system_clock::time_point now,
                                                    double random) {
    // Attempts count from 1, and this is the number of the one just refused: with max_attempts at
    // 5, the fifth refusal gives nullopt, which means give up.
    if (attempt >= policy.max_attempts)
        return std::nullopt;
    std::chrono::milliseconds wait;
    if (const auto asked = retry_after_wait(retry_after, now)) {
        wait = *asked;
    } else {
        auto exponential = policy.first_wait;
        // Doubles once per earlier attempt: a first_wait of 1000 ms gives 1000, 2000, then 4000
        // for attempt 3. Stopping once longest_wait is reached also keeps a high attempt number
        // from overflowing the value.
        for (int i = 1; i < attempt && exponential < policy.longest_wait; ++i)
            exponential *= 2;
        // The random part spreads out clients refused at the same moment. It is added after the
        // cap, so the wait may pass longest_wait by up to first_wait: 4000 ms with random at 0.5
        // becomes 4500. A wait the server asked for gets neither the cap nor the random part.
        wait = std::min(exponential, policy.longest_wait) +
               std::chrono::milliseconds(
                   static_cast<long long>(random * double(policy.first_wait.count())));
    }
    // Gives up at once when the wait would overrun the total, instead of waiting a shorter time
    // than was asked; reaching the total exactly is still allowed.
    if (waited + wait > policy.total_wait)
        return std::nullopt;
    return wait;
}

std::string failure_text(const std::string& action, const std::string& advice,
                         const std::string& detail) {
    std::string text = "No se pudo " + action + ". " + advice;
    // The detail ends in exactly one added full stop unless it already has one, so "HTTP 404"
    // becomes "Detalle: HTTP 404."
    if (!detail.empty())
        text += " Detalle: " + detail + (detail.back() == '.' ? "" : ".");
    return text;
}

DriveClient::DriveClient(std::string api_root, Credentials credentials,
                         std::chrono::milliseconds request_timeout)
    : api_root_(std::move(api_root)),
      credentials_(std::move(credentials)),
      request_timeout_(request_timeout) {}

// Always ends by throwing. The caller must hold token_mutex_, since this writes lost_detail_,
// which exchange reads under that lock.
void DriveClient::lose_authorization(const std::string& action, const std::string& detail) {
    // The saved authorization holds the same refused grant: without it the next connection asks
    // the browser instead of meeting the same refusal again.
    try {
        token_store::forget();
    } catch (const std::runtime_error&) {
        // The message below already sends the user to connect again.
    }
    lost_detail_ = detail;
    throw authorization_lost(action, detail);
}

// The caller holds token_mutex_ throughout, so other threads wait for the new token instead of
// renewing as well. A refusal is final for this client, while an unreachable server leaves
// lost_detail_ unset and a later call may try again.
void DriveClient::renew(const std::string& action) {
    try {
        refresh_credentials(credentials_, request_timeout_);
    } catch (const RefreshRefusedError& error) {
        lose_authorization(action, error.what());
    } catch (const RefreshUnreachableError& error) {
        throw DriveUnreachableError(failure_text(action, ADVICE_CHECK_CONNECTION, error.what()));
    }
}

std::string DriveClient::call(const std::string& action, const std::string& method,
                              const std::string& path_and_query,
                              std::vector<std::pair<std::string, std::string>> headers,
                              const std::string& body, bool repeatable) {
    return exchange(action, method, path_and_query, std::move(headers), body, repeatable, false)
        .body;
}

// Differs from call in that a 308, the reply to an upload still incomplete, is returned as an
// answer and not thrown; the caller must therefore look at the status.
HttpResponse DriveClient::call_for_answer(const std::string& action, const std::string& method,
                                          const std::string& path_and_query,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          const std::string& body, bool repeatable) {
    return exchange(action, method, path_and_query, std::move(headers), body, repeatable, true);
}

HttpResponse DriveClient::exchange(const std::string& action, const std::string& method,
                                   const std::string& path_and_query,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   const std::string& body, bool repeatable,
                                   bool incomplete_is_answer) {
    std::string token;
    bool can_renew = false;
    {
        // The token is shared by the threads that call; the requests themselves run apart.
        std::lock_guard lock(token_mutex_);
        if (lost_detail_)
            throw authorization_lost(action, *lost_detail_);
        can_renew = credentials_.refresh_token.has_value();
        // An expired token with no refresh token is still sent; the 401 that follows then ends in
        // lose_authorization.
        if (!credentials_.valid() && can_renew)
            renew(action);
        token = credentials_.token.value_or("");
    }

    // Must stay the last header: each pass of the loop rewrites it through back(), since the token
    // may have changed.
    headers.emplace_back("Authorization", "");
    const RetryPolicy policy = retry_policy();
    int attempts = 1;
    std::chrono::milliseconds waited{0};
    bool renewed = false;
    for (;;) {
        headers.back().second = "Bearer " + token;
        HttpResponse response;
        try {
            HttpRequest request{method, api_root_ + path_and_query, headers, body};
            request.repeatable = repeatable;
            request.on_silence = notify_silence;
            response = send_request(request, request_timeout_);
        } catch (const ConnectionError& error) {
            throw DriveUnreachableError(
                failure_text(action, ADVICE_CHECK_CONNECTION, error.detail));
        }
        if ((response.status >= 200 && response.status < 300) ||
            (incomplete_is_answer && response.status == 308))
            return response;

        std::string reason = parse_api_error_reason(response.body);
        // The reason comes from the response body and ends up in the user's message, so only
        // letters and digits are kept, and at most 64 of them. The comparisons below use this
        // reduced form.
        std::erase_if(reason, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
        if (reason.size() > 64)
            reason.resize(64);
        const std::string detail =
            "HTTP " + std::to_string(response.status) + (reason.empty() ? "" : ", " + reason);
        if (response.status == 401) {
            std::lock_guard lock(token_mutex_);
            // One renewal per call: a second 401 with the new token falls through to
            // lose_authorization. If two threads are refused with the same token, the first to get
            // the lock renews it, and the second finds a different token and simply uses that.
            // This repeat does not count as an attempt.
            if (!renewed && can_renew) {
                renewed = true;
                // Another thread may have renewed it meanwhile.
                if (credentials_.token.value_or("") == token)
                    renew(action);
                token = credentials_.token.value_or("");
                continue;
            }
            lose_authorization(action, detail);
        }
        if (is_passing_refusal(response.status, reason)) {
            const auto wait = retry_wait(policy, attempts, response.header("Retry-After"), waited,
                                         std::chrono::system_clock::now(), random_fraction());
            if (wait && !network_waits_cancelled()) {
                // Announces the attempt about to come, before the wait begins: after the first
                // refusal with max_attempts at 5, the notice says 2 of 5.
                notify_retry({*wait, attempts + 1, policy.max_attempts, response.status});
                if (!wait_to_retry(*wait))
                    throw DriveApiError(
                        failure_text(action, advice_for(response.status, reason), detail),
                        response.status);
                // Only planned waits are added up, so total_wait does not limit the time spent in
                // the requests themselves.
                waited += *wait;
                ++attempts;
                continue;
            }
        }
        // Reached by lasting refusals, and by passing ones when the attempts or the total wait run
        // out or network waits are cancelled.
        throw DriveApiError(failure_text(action, advice_for(response.status, reason), detail),
                            response.status);
    }
}

}  // namespace drive_service
