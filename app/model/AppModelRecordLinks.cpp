// The application model's record links: the video id and short link of a recording, asked of the
// service once it has started, and the local short link built from the id when the service gives
// none.

#include "app/model/AppModel.h"

#include "HVFramework/HVFoundation/HVValueExtensions.h"
#include "app/model/AppErrors.h"
#include "app/model/AppLog.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/weak_callback.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

using platform::Value;

// ---- short links -------------------------------------------------------------------------------------

std::string AppModel::convertDecToTinyUrlID(std::int64_t value)
{
    // Base-62 digit table indexed by remainder: 0–9 map to themselves, 10–35 to lowercase and
    // 36–61 to uppercase letters, so index 61 is 'Z'.
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Zero and negative values have no base-62 form here and yield an empty string, which callers
    // treat as no link.
    if (value < 1) {
        return {};
    }
    std::string digits;
    // Each pass prepends the least significant digit, so digits end up most significant first.
    // Worked example: 125 = 2·62 + 1 gives "21", and 3843 = 61·62 + 61 gives "ZZ".
    for (std::uint64_t rest = std::uint64_t(value); rest > 0; rest /= 62) {
        digits.insert(digits.begin(), kDigits[rest % 62]);
    }
    return digits;
}

std::string AppModel::localShortLink(const std::string& host, const std::string& videoId)
{
    // Rejects an empty id, more than 19 characters, and any sign, space or other non-digit, so
    // strtoull below only ever sees plain decimal digits.
    if (videoId.empty() || videoId.size() > 19 ||
        videoId.find_first_not_of("0123456789") != std::string::npos) {
        return {};
    }
    // At most 19 digits: only 2^63-1 and below fit.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(videoId.c_str(), &end, 10);
    // A 19-digit id can still exceed the int64 range. For example, "9999999999999999999" parses as
    // unsigned but is above 9223372036854775807, so it is rejected. "000" parses to 0 and is
    // rejected too.
    if (errno != 0 || value < 1 || value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return {};
    }
    return "http://" + host + "/:" + convertDecToTinyUrlID(std::int64_t(value));
}

// ---- the record's video id and link ---------------------------------------------------------------

void AppModel::reportServerError(std::int64_t code, platform::DictionaryRef info)
{
    // The caller's dictionary is changed in place: the current channel id and user id are added
    // before it becomes a "HalvaneServerError" with the given code. This file uses codes 1, 2 and
    // 3.
    auto user = userManager() ? userManager()->currentUser() : nullptr;
    info->set(Value("channel"), HV::nullify(currentChannel_ ? currentChannel_->channelID() : Value()));
    info->set(Value("user"), HV::nullify(user ? user->userId() : Value()));
    recordAppError(platform::Error::make("HalvaneServerError", code, info));
}

void AppModel::fetchRecorder(const BCRemoteRecordDataRef& record, int attempt)
{
    // Without a REST client or a current channel, or once ending_ is set, no request is sent and
    // the record's links are left untouched.
    if (!restClient() || !currentChannel_ || ending_) {
        return;
    }
    // The token stays default-constructed when there is no user, no bearer token or no string
    // token. The request is still sent with it.
    auto user = userManager() ? userManager()->currentUser() : nullptr;
    HVRestClient::Token token;
    if (user && user->bearerToken() && user->bearerToken()->token().isString()) {
        token = user->bearerToken()->token().string();
    }
    // The record is held weakly: a request still out when the record is gone (or the process
    // ends) fills nothing and keeps no session alive.
    std::weak_ptr<BCRemoteRecordData> weakRecord = record;
    auto answered = [weakRecord, attempt](AppModel& self, const Value& response, const platform::ErrorRef& error) {
        // Every error is recorded, including one that is about to be retried.
        if (error) {
            recordAppError(error);
        }
        // A service that did not answer (no answer, 500 or more) is asked again, at growing
        // intervals, while the record lives: the link comes once it answers, and the saved screen
        // shows it then.
        if (error && Channel::stateOfFetchError(error) == Channel::StreamingKeyState::Unreachable
            && attempt < kRecorderAttempts && !weakRecord.expired()) {
            APP_LOG(platform::format("The recorder could not be had (attempt %d): asking again", {Value(std::int64_t(attempt))}));
            // The retry is bound to a weak reference to the model, and the record is looked up
            // again only when the delay has passed.
            platform::scheduler().schedule(
                StreamingKeyFetcher::retryDelay(attempt, 0.5),
                platform::whileAlive(self.weakFromThis<AppModel>(), [weakRecord, attempt](AppModel& again) {
                    // If the record was released during the delay, no further attempt is made.
                    if (auto record = weakRecord.lock()) {
                        again.fetchRecorder(record, attempt + 1);
                    }
                }));
            return;
        }
        // A missing or non-dictionary answer, including one that came with a non-retryable error,
        // is reported as server error code 1.
        if (!response.isDictionary()) {
            APP_LOG("Recorder instance cannot be retrieved!");
            auto info = platform::Dictionary::make();
            info->set(Value("failedCommand"), Value("fetchRecorderForChannelID: accessToken: completion:"));
            info->set(Value("message:"), Value("invalid response"));
            self.reportServerError(1, info);
            return;
        }
        APP_LOG(response.description());
        // The id must be a non-empty string at "video" → "id". A missing video, a number in place
        // of a string, or an empty string is reported as code 2.
        const Value video = response.dictionary()->get(Value("video"));
        const Value id = video.isDictionary() ? video.dictionary()->get(Value("id")) : Value();
        if (!id.isString() || id.string().empty()) {
            APP_LOG("Recorder instance cannot be retrieved!");
            auto info = platform::Dictionary::make();
            info->set(Value("failedCommand"), Value("fetchRecorderForChannelID: accessToken: completion:"));
            info->set(Value("message"), Value("there is no videoID in the response"));
            self.reportServerError(2, info);
            return;
        }
        APP_LOG("Getting video details for video id");
        const std::string videoId = id.string();
        auto detailsAnswered = [weakRecord, videoId](
                                   AppModel& self, const Value& details, const platform::ErrorRef& detailsError) {
            // The details request does not keep the record alive. If it is gone by the answer,
            // nothing is filled or reported.
            auto record = weakRecord.lock();
            if (!record) {
                return;
            }
            if (detailsError) {
                recordAppError(detailsError);
            }
            // A dictionary answer is used even if an error came with it. tinyURL becomes an empty
            // string when "tinyurl" is absent, and in that case no local link is built.
            if (details.isDictionary()) {
                APP_LOG(details.description());
                const Value video = details.dictionary()->get(Value("video"));
                const Value tiny = video.isDictionary() ? video.dictionary()->get(Value("tinyurl")) : Value();
                record->tinyURL = tiny.isString() ? tiny.string() : std::string();
                record->recordId = videoId;
                return;
            }
            // When the details cannot be read, the id is still stored and the short link is built
            // locally from the configured web host. The link stays empty if the id is not a plain
            // positive decimal number.
            APP_LOG("Video details cannot be retrieved!");
            auto info = platform::Dictionary::make();
            info->set(Value("videoID"), Value(videoId));
            info->set(Value("failedCommand"), Value("fetchVideoDetailsForVideoID: accessToken: completion:"));
            self.reportServerError(3, info);
            record->recordId = videoId;
            record->tinyURL = localShortLink(self.environment_.configuration.webHost, videoId);
        };
        self.restClient()->fetchVideoDetailsForVideoID(
            videoId, platform::whileAlive(self.weakFromThis<AppModel>(), detailsAnswered));
    };
    // The channel id is sent as its string value. The answer reaches `answered` only through the
    // model's weak reference.
    restClient()->fetchRecorderForChannelID(
        currentChannel_->channelID().string(), token, platform::whileAlive(weakFromThis<AppModel>(), answered));
}

