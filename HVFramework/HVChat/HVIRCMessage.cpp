/*
 * Formats a message for logs as its author in angle brackets followed by its text.
 */
#include "HVFramework/HVChat/HVIRCMessage.h"

std::string HVIRCMessage::description() const
{
    return "<HVIRCMessage <" + author_ + "> " + text_ + ">";
}
