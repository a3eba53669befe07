/*
 * Declares the analytics event object, which carries one numeric type and an optional parameter
 * dictionary, along with the list of its types and one getter per type. Every getter without
 * arguments forwards to shared() with the literal number of its enum value, so shared() alone owns
 * the per-type instances. The getters with arguments return a shared_ptr by value rather than a
 * reference into that store. Type values are plain 64-bit integers, so enum constants and raw
 * numbers can be used interchangeably in create(), shared() and type().
 */
#pragma once
// The fixed catalogue of analytics event types (0 to 59) that AnalyticsClient posts as
// notifications. Getters without arguments answer one shared event per type, made once; getters
// with arguments make a new event each time with its parameters. The numbers are what observers
// receive and never change (they do not follow the order of the getters).
//
// Threads: the shared events are made once, thread-safely, before any getter answers; do not set
// parameters on them.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <string>

// Every factory hands out a shared_ptr. Because the constructor is private, code outside the class
// reaches events only through create(), shared() and the getters.
class AnalyticsEvent : public platform::Object {
    PLATFORM_OBJECT(AnalyticsEvent, platform::Object)
public:
    // Each constant is numbered explicitly, so moving a line does not renumber it. A new type
    // takes the next free number (60), and kTypeCount must be raised with it, or shared() will not
    // accept it.
    enum Type : std::uint64_t {
        View = 0,
        Broadcast = 1,
        ShareToTwitter = 2,
        ShareToFacebook = 3,
        PrerollVideoStarted = 4,
        PrerollVideoClicked = 5,
        LoginManually = 6,
        Follow = 7,
        Unfollow = 8,
        Attend = 9,
        Unattend = 10,
        ChatMessageSent = 11,
        SocialStreamMessageSent = 12,
        CreateChannel = 13,
        Logout = 14,
        LocalVideoUploadSuccess = 15,
        LocalVideoUploadFail = 16,
        SwitchCamera = 17,
        BroadcastMuted = 18,
        PremiumMembership1MO = 19,
        PremiumMembership3MO = 20,
        PremiumMembership6MO = 21,
        ReportChannel = 22,
        ReportRecord = 23,
        Signup = 24,
        PurchaseErrorPaymentCancelled = 25,
        PurchaseErrorPaymentFailed = 26,
        PurchaseErrorValidationFailed = 27,
        PurchaseErrorMoneyLost = 28,
        ForgotPasswordCodeRequested = 29,
        ForgotPasswordChanged = 30,
        PasswordLock = 31,
        GeoLock = 32,
        AgeLock = 33,
        HashLock = 34,
        ViewerHourLock = 35,
        EmbedLock = 36,
        OtherLock = 37,
        FlashTurnedOn = 38,
        GridTurnedOn = 39,
        SetBroadcastTitle = 40,
        GatewayErrorLoginFailed = 41,
        GatewayErrorSignupFailed = 42,
        GatewayErrorChannelCreationFailed = 43,
        GatewayErrorGetVerificationCodeFailed = 44,
        GatewayErrorVerificationFailed = 45,
        GridTurnedOff = 46,
        Crash = 47,
        SendFeedback = 48,
        GatewayErrorSendFeedbackFailed = 49,
        GatewayErrorDeleteVideoFailed = 50,
        DeleteEvent = 51,
        TooManyNetworkRequests = 52,
        VideoCapturerFailed = 53,
        AudioCapturerFailed = 54,
        StatusUpdateSent = 55,
        RatingHappy = 56,
        RatingUnhappy = 57,
        RatingLater = 58,
        PurchaseErrorProductListMissing = 59,
    };
    // Equals the highest type plus one (59 + 1). It bounds the types shared() accepts, so it must
    // follow the last enum value.
    static constexpr std::uint64_t kTypeCount = 60;

    // A new event of the type, without parameters.
    static std::shared_ptr<AnalyticsEvent> create(std::uint64_t type);
    // The shared event of a type below kTypeCount.
    static const std::shared_ptr<AnalyticsEvent>& shared(std::uint64_t type);

    // Returns the number fixed when the event was made; an event whose type was never set reads 0,
    // which is View.
    std::uint64_t type() const { return type_; }
    // null until the first setParam.
    const platform::DictionaryRef& params() const { return params_; }
    // Makes the parameters on first use; a nil value removes the key.
    void setParam(const platform::Value& value, const std::string& key);

    // Each literal here equals the enum constant of the same name: EventView uses 0 (View), and
    // EventGridTurnedOff uses 46 (GridTurnedOff). A renumbered constant would leave its getter
    // returning another type's event. The returned reference points at the stored pointer, whose
    // event is not const, so setParam through it changes what every later caller of this getter
    // receives.
    static const std::shared_ptr<AnalyticsEvent>& EventView() { return shared(0); }
    static const std::shared_ptr<AnalyticsEvent>& EventBroadcast() { return shared(1); }
    static const std::shared_ptr<AnalyticsEvent>& EventShareToTwitter() { return shared(2); }
    static const std::shared_ptr<AnalyticsEvent>& EventShareToFacebook() { return shared(3); }
    // Covers type 4 (PrerollVideoStarted). Its neighbours, 3 and 5, go through shared(), but this
    // one takes a duration and returns by value.
    static std::shared_ptr<AnalyticsEvent> EventPrerollVideoStarted(std::int32_t duration);
    static const std::shared_ptr<AnalyticsEvent>& EventPrerollVideoClicked() { return shared(5); }
    static const std::shared_ptr<AnalyticsEvent>& EventLoginManually() { return shared(6); }
    static const std::shared_ptr<AnalyticsEvent>& EventFollow() { return shared(7); }
    static const std::shared_ptr<AnalyticsEvent>& EventUnfollow() { return shared(8); }
    static const std::shared_ptr<AnalyticsEvent>& EventAttend() { return shared(9); }
    static const std::shared_ptr<AnalyticsEvent>& EventUnattend() { return shared(10); }
    static const std::shared_ptr<AnalyticsEvent>& EventChatMessageSent() { return shared(11); }
    static const std::shared_ptr<AnalyticsEvent>& EventSocialStreamMessageSent() { return shared(12); }
    static const std::shared_ptr<AnalyticsEvent>& EventCreateChannel() { return shared(13); }
    static const std::shared_ptr<AnalyticsEvent>& EventLogout() { return shared(14); }
    static const std::shared_ptr<AnalyticsEvent>& EventLocalVideoUploadSuccess() { return shared(15); }
    static const std::shared_ptr<AnalyticsEvent>& EventLocalVideoUploadFail() { return shared(16); }
    static const std::shared_ptr<AnalyticsEvent>& EventSwitchCamera() { return shared(17); }
    static const std::shared_ptr<AnalyticsEvent>& EventBroadcastMuted() { return shared(18); }
    static const std::shared_ptr<AnalyticsEvent>& EventPremiumMembership1MO() { return shared(19); }
    static const std::shared_ptr<AnalyticsEvent>& EventPremiumMembership3MO() { return shared(20); }
    static const std::shared_ptr<AnalyticsEvent>& EventPremiumMembership6MO() { return shared(21); }
    // Types 22 and 23 (ReportChannel, ReportRecord) take the media identifier as a platform::Value
    // rather than a fixed C++ type.
    static std::shared_ptr<AnalyticsEvent> EventReportChannel(const platform::Value& mediaID);
    static std::shared_ptr<AnalyticsEvent> EventReportRecord(const platform::Value& mediaID);
    static const std::shared_ptr<AnalyticsEvent>& EventSignup() { return shared(24); }
    static const std::shared_ptr<AnalyticsEvent>& EventPurchaseErrorPaymentCancelled() { return shared(25); }
    static const std::shared_ptr<AnalyticsEvent>& EventPurchaseErrorPaymentFailed() { return shared(26); }
    static const std::shared_ptr<AnalyticsEvent>& EventPurchaseErrorValidationFailed() { return shared(27); }
    static const std::shared_ptr<AnalyticsEvent>& EventPurchaseErrorMoneyLost() { return shared(28); }
    static const std::shared_ptr<AnalyticsEvent>& EventForgotPasswordCodeRequested() { return shared(29); }
    static const std::shared_ptr<AnalyticsEvent>& EventForgotPasswordChanged() { return shared(30); }
    static const std::shared_ptr<AnalyticsEvent>& EventPasswordLock() { return shared(31); }
    static const std::shared_ptr<AnalyticsEvent>& EventGeoLock() { return shared(32); }
    static const std::shared_ptr<AnalyticsEvent>& EventAgeLock() { return shared(33); }
    static const std::shared_ptr<AnalyticsEvent>& EventHashLock() { return shared(34); }
    static const std::shared_ptr<AnalyticsEvent>& EventViewerHourLock() { return shared(35); }
    static const std::shared_ptr<AnalyticsEvent>& EventEmbedLock() { return shared(36); }
    static const std::shared_ptr<AnalyticsEvent>& EventOtherLock() { return shared(37); }
    static const std::shared_ptr<AnalyticsEvent>& EventFlashTurnedOn() { return shared(38); }
    static const std::shared_ptr<AnalyticsEvent>& EventGridTurnedOn() { return shared(39); }
    static const std::shared_ptr<AnalyticsEvent>& EventSetBroadcastTitle() { return shared(40); }
    // Types 41 to 45, plus 49 and 50 further down, are the gateway errors; each takes its
    // errorCode as a 32-bit integer.
    static std::shared_ptr<AnalyticsEvent> EventGatewayErrorLoginFailed(std::int32_t errorCode);
    static std::shared_ptr<AnalyticsEvent> EventGatewayErrorSignupFailed(std::int32_t errorCode);
    static std::shared_ptr<AnalyticsEvent> EventGatewayErrorChannelCreationFailed(std::int32_t errorCode);
    static std::shared_ptr<AnalyticsEvent> EventGatewayErrorGetVerificationCodeFailed(std::int32_t errorCode);
    static std::shared_ptr<AnalyticsEvent> EventGatewayErrorVerificationFailed(std::int32_t errorCode);
    static const std::shared_ptr<AnalyticsEvent>& EventGridTurnedOff() { return shared(46); }
    // Type 47 takes two Values, the application version and the OS version, instead of one.
    static std::shared_ptr<AnalyticsEvent> EventCrash(const platform::Value& appVersion, const platform::Value& osVersion);
    static const std::shared_ptr<AnalyticsEvent>& EventSendFeedback() { return shared(48); }
    static std::shared_ptr<AnalyticsEvent> EventGatewayErrorSendFeedbackFailed(std::int32_t errorCode);
    static std::shared_ptr<AnalyticsEvent> EventGatewayErrorDeleteVideoFailed(std::int32_t errorCode);
    static const std::shared_ptr<AnalyticsEvent>& EventDeleteEvent() { return shared(51); }
    static const std::shared_ptr<AnalyticsEvent>& EventTooManyNetworkRequests() { return shared(52); }
    static const std::shared_ptr<AnalyticsEvent>& EventVideoCapturerFailed() { return shared(53); }
    static const std::shared_ptr<AnalyticsEvent>& EventAudioCapturerFailed() { return shared(54); }
    static const std::shared_ptr<AnalyticsEvent>& EventStatusUpdateSent() { return shared(55); }
    static const std::shared_ptr<AnalyticsEvent>& EventRatingHappy() { return shared(56); }
    static const std::shared_ptr<AnalyticsEvent>& EventRatingUnhappy() { return shared(57); }
    static const std::shared_ptr<AnalyticsEvent>& EventRatingLater() { return shared(58); }
    static const std::shared_ptr<AnalyticsEvent>& EventPurchaseErrorProductListMissing() { return shared(59); }

private:
    AnalyticsEvent() = default;
    // The default 0 matches View, so an event whose type was never set reads as View.
    std::uint64_t type_ = 0;
    platform::DictionaryRef params_;
};
