#pragma once
// Symbolication of a stored report at the next launch. The images of the crashed run are matched
// to the running process's images by their whole build-id; an address is rebased into the
// running copy and looked up with dladdr, then, where the loader knows no name (static functions,
// executables that export nothing), in the image file's .symtab. C++ and block symbols are
// demangled and each crash file gets a "<name>.symbolicated" record beside it, written by the
// kit's escaping record writer. An image of the crashed run that is not loaded now leaves its
// frames unresolved. Return addresses are looked up at the byte before them (see FLTStackFrame).
//
// Threads: runs synchronously on the thread that processes reports (the kit's work queue).

#include "platform/foundation/value.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FLTInternalReport;

struct FLTStackFrame {
    std::optional<std::string> symbol;
    std::optional<std::string> rawSymbol;
    std::optional<std::string> library;
    std::optional<std::string> fileName;
    std::uint32_t lineNumber = 0;
    std::uint64_t offset = 0;
    std::uint64_t address = 0;
    // A return address (every frame but a thread's first, and the first of a thread that recorded
    // itself) points after its call, which may be the last instruction of its function: it is
    // looked up at the byte before. The instruction a signal interrupted is looked up as it is.
    // `address` and the reported offset stay those of the recorded address.
    bool isReturnAddress = true;

    static FLTStackFrame stackFrameWithAddress(std::uint64_t address);
    static FLTStackFrame stackFrameWithSymbol(const std::string& symbol);
    std::string description() const;
};

using FLTThreadArray = std::vector<std::vector<FLTStackFrame>>;

// A loaded image of this process, as found by its build-id.
struct FLTLoadedImage {
    std::uint64_t base = 0; // lowest loaded address
    std::uint64_t bias = 0; // load bias: file addresses + bias = memory addresses
    std::string path;
};
std::optional<FLTLoadedImage> FLTBinaryImageFindImageForUUID(const std::string& buildId);

// The function symbol of an ELF file's .symtab that covers `fileAddress`: name and start.
struct FLTSymtabSymbol {
    std::string name;
    std::uint64_t start = 0;
};
std::optional<FLTSymtabSymbol> FLTSymtabLookup(const std::string& path, std::uint64_t fileAddress);

class FLTSymbolResolver {
public:
    bool loadBinaryImagesFromFile(const std::string& path);
    // The crashed run's "load" object holding the address, or nil.
    platform::Value loadedBinaryImageForPC(std::uint64_t address) const;
    bool updateStackFrame(FLTStackFrame& frame) const;
    std::optional<FLTStackFrame> frameForAddress(std::uint64_t address) const;
    const std::vector<platform::Value>& binaryImages() const { return binaryImages_; }

private:
    std::vector<platform::Value> binaryImages_;
    mutable std::map<std::string, std::optional<FLTLoadedImage>> running_;
};

class FLTThreadArrayOperation {
public:
    explicit FLTThreadArrayOperation(std::shared_ptr<FLTThreadArray> threads) : threadArray(std::move(threads)) {}
    virtual ~FLTThreadArrayOperation() = default;
    virtual void main() = 0;
    void start() { main(); }
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    void enumerateFramesWithBlock(const std::function<void(FLTStackFrame&)>& block);
    std::shared_ptr<FLTThreadArray> threadArray;

private:
    std::atomic<bool> cancelled_{false};
};

class FLTSymbolicationOperation : public FLTThreadArrayOperation {
public:
    FLTSymbolicationOperation(std::shared_ptr<FLTThreadArray> threads, std::shared_ptr<FLTSymbolResolver> resolver)
        : FLTThreadArrayOperation(std::move(threads)), symbolResolver(std::move(resolver)) {}
    void main() override;
    std::shared_ptr<FLTSymbolResolver> symbolResolver;
};

class FLTDemangleOperation : public FLTThreadArrayOperation {
public:
    using FLTThreadArrayOperation::FLTThreadArrayOperation;
    void main() override;
    static std::optional<std::string> demangleSymbol(const char* symbol);
    static std::optional<std::string> demangleCppSymbol(const char* symbol);
    static std::optional<std::string> demangleBlockInvokeCppSymbol(const char* symbol);
};

class FLTSerializeSymbolicatedFramesOperation : public FLTThreadArrayOperation {
public:
    FLTSerializeSymbolicatedFramesOperation(std::shared_ptr<FLTThreadArray> threads, std::string path)
        : FLTThreadArrayOperation(std::move(threads)), outputPath(std::move(path)) {}
    void main() override;
    std::string outputPath;
};

class FLTProcessReportOperation {
public:
    FLTProcessReportOperation(std::shared_ptr<FLTInternalReport> report, std::shared_ptr<FLTSymbolResolver> resolver)
        : report_(std::move(report)), resolver_(std::move(resolver)) {}
    void start() { main(); }
    void main();
    std::string binaryImagePath() const;
    static std::shared_ptr<FLTThreadArray> threadArrayFromFile(const std::string& path);
    bool symbolicateFile(const std::string& path, const std::shared_ptr<FLTSymbolResolver>& resolver);

private:
    std::shared_ptr<FLTInternalReport> report_;
    std::shared_ptr<FLTSymbolResolver> resolver_;
};
