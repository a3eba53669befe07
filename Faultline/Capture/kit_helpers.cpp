/*
 * Wraps dladdr with C++ demangling, delayed dispatch onto a queue, Qt UUID and SHA-1 helpers, and
 * hex encoding. It also keeps one process-wide list of activity tokens behind a mutex. Begin
 * appends a shared pointer, end removes every entry equal to that pointer, and the in-progress
 * query copies the records under the same lock.
 */
#include "Faultline/Capture/kit_helpers.h"

#include "Faultline/Capture/safe_memory.h"

#include "platform/dispatch/dispatch_queue.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QUuid>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cxxabi.h>
#include <dlfcn.h>
#include <mutex>

void FLTDladdrSymbolAndImage(const void* address, const std::function<void(const char* symbol, const char* image)>& block)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0) {
        block(nullptr, nullptr);
        return;
    }
    std::string symbol = info.dli_sname != nullptr ? info.dli_sname : "unknown";
    int status = 0;
    // dli_sname is null when no symbol covers the address; then "unknown" stays and demangling is
    // skipped. A name that is not a mangled C++ name leaves status nonzero, so the raw symbol is
    // kept.
    char* demangled = info.dli_sname != nullptr ? abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status) : nullptr;
    if (demangled != nullptr && status == 0)
        symbol = demangled;
    // __cxa_demangle allocates with malloc, so its result is released with free; freeing null does
    // nothing.
    std::free(demangled);
    block(symbol.c_str(), info.dli_fname != nullptr ? info.dli_fname : "unknown");
}

void FLTDispatchAfterSeconds(const std::shared_ptr<platform::DispatchQueue>& queue, std::function<void()> block, double seconds)
{
    // A null queue drops the block. Fractional seconds are converted to whole nanoseconds, e.g.
    // 1.5 becomes 1500000000 ns.
    if (queue)
        queue->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)), std::move(block));
}

std::string FLTNewUUIDString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::string FLTNormalizeUUIDString(const std::string& text)
{
    // Strips dashes and lowercases, e.g. "ABCD-12EF" becomes "abcd12ef"; other characters pass
    // unchanged.
    std::string normalized;
    for (char c : text) {
        if (c != '-')
            normalized += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return normalized;
}

std::string FLTNewNormalizedUUIDString()
{
    return FLTNormalizeUUIDString(FLTNewUUIDString());
}

std::string FLTHexStringFromData(const void* bytes, std::size_t length)
{
    // Two hex characters per byte; the string is sized up front so FLTHexEncodeByte can fill each
    // pair in place.
    std::string hex(length * 2, '\0');
    for (std::size_t index = 0; index < length; ++index)
        FLTHexEncodeByte(static_cast<const std::uint8_t*>(bytes)[index], hex.data() + 2 * index);
    return hex;
}

std::string FLTSHA1HexString(const void* bytes, std::size_t length)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(static_cast<const char*>(bytes), static_cast<qsizetype>(length)), QCryptographicHash::Sha1);
    // A SHA-1 digest is 20 bytes, so the result is 40 hex characters.
    return FLTHexStringFromData(digest.constData(), static_cast<std::size_t>(digest.size()));
}

namespace {
std::mutex activitiesLock;
std::vector<FLTAppActivityToken>& activities()
{
    // Never destroyed: the work queue may still be inside an activity while the process exits.
    static auto* list = new std::vector<FLTAppActivityToken>;
    return *list;
}
} // namespace

FLTAppActivityToken FLTAppBeginActivity(std::uint64_t options, const std::string& reason)
{
    auto token = std::make_shared<const FLTAppActivity>(FLTAppActivity{options, reason});
    std::lock_guard<std::mutex> guard(activitiesLock);
    activities().push_back(token);
    return token;
}

void FLTAppEndActivity(const FLTAppActivityToken& token)
{
    std::lock_guard<std::mutex> guard(activitiesLock);
    auto& list = activities();
    // Compares pointers, so only this token's entries are removed; a token already removed matches
    // nothing.
    list.erase(std::remove(list.begin(), list.end(), token), list.end());
}

void FLTAppRunInActivity(std::uint64_t options, const std::string& reason, const std::function<void()>& block)
{
    struct Scope {
        FLTAppActivityToken token;
        // Ending in a destructor ties the activity to this scope's lifetime, however the block
        // leaves it.
        ~Scope() { FLTAppEndActivity(token); }
    } scope{FLTAppBeginActivity(options, reason)};
    block();
}

std::vector<FLTAppActivity> FLTAppActivitiesInProgress()
{
    std::lock_guard<std::mutex> guard(activitiesLock);
    std::vector<FLTAppActivity> result;
    for (const FLTAppActivityToken& token : activities())
        result.push_back(*token);
    return result;
}
