#pragma once
// One chat message as the chat client's delegate receives it: text, author (the IRC nick) and the
// time it arrived. An immutable value; made and read on the main thread.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <memory>
#include <string>

class HVIRCMessage : public platform::Object {
    PLATFORM_OBJECT(HVIRCMessage, platform::Object)
public:
    static std::shared_ptr<HVIRCMessage> create(std::string text, std::string author, platform::Date creationDate)
    {
        auto message = platform::makeObject<HVIRCMessage>();
        message->text_ = std::move(text);
        message->author_ = std::move(author);
        message->creationDate_ = creationDate;
        return message;
    }

    const std::string& text() const { return text_; }
    const std::string& author() const { return author_; }
    platform::Date creationDate() const { return creationDate_; }

    std::string description() const override;

private:
    HVIRCMessage() = default;
    std::string text_;
    std::string author_;
    platform::Date creationDate_{};
};
