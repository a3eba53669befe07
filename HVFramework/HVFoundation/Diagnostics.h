#pragma once
// A process-wide place for diagnostic facts: log lines and named values. Each fact goes to the
// framework log (module "HVFramework/HVFoundation", level 5) and then to every registered
// recorder, in registration order.
//
//   if (!platform::isMainThread())
//       Diagnostics::recordMainThreadAssert();   // "MainThreadAssert: (call stack)", then carry on
//
// Threads: facts may be reported from any thread; recorders are called on that thread. The
// recorder list is copied under a lock before each walk.

#include "platform/foundation/object.h"
#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Keeps or forwards diagnostic facts. Every method is optional: the defaults ignore the fact.
class DiagnosticRecorder {
public:
    virtual ~DiagnosticRecorder() = default;
    virtual void recordLog(const std::string& message) { (void)message; }
    virtual void setObjectValue(const platform::Value& value, const std::string& key) { (void)value, (void)key; }
    virtual void setIntValue(std::int32_t value, const std::string& key) { (void)value, (void)key; }
    virtual void setBoolValue(bool value, const std::string& key) { (void)value, (void)key; }
    virtual void setFloatValue(float value, const std::string& key) { (void)value, (void)key; }
};

class Diagnostics : public platform::Object {
    PLATFORM_OBJECT(Diagnostics, platform::Object)
public:
    static const std::shared_ptr<Diagnostics>& sharedDiagnostics();
    static std::shared_ptr<Diagnostics> create() { return platform::makeObject<Diagnostics>(); }

    // Class-level entry: builds the message with platform::format ("%@" allowed) and hands it to
    // the shared instance.
    static void recordLog(std::string_view format, const std::vector<platform::Value>& arguments);
    // "MainThreadAssert: %@" with the current call stack, through the shared instance.
    static void recordMainThreadAssert();
    // The calling thread's stack, innermost frame first, one symbolized line per frame.
    static std::vector<std::string> callStackSymbols();

    // Appends the recorder unless it is registered already.
    void registerDiagnosticRecorder(const std::shared_ptr<DiagnosticRecorder>& recorder);

    void recordLog(const std::string& message);
    void setObjectValue(const platform::Value& value, const std::string& key);
    void setIntValue(std::int32_t value, const std::string& key);
    void setBoolValue(bool value, const std::string& key);
    void setFloatValue(float value, const std::string& key);

    std::vector<std::shared_ptr<DiagnosticRecorder>> recorders() const;

private:
    Diagnostics() = default;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<DiagnosticRecorder>> recorders_;
};
