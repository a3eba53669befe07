/*
 * Finds bundle directories on disk and reads what they hold: the Info.plist, resources and
 * localized string tables. bundleWithPath() normalizes a path and interns Bundle objects in a
 * process-wide registry of weak pointers, so callers asking for the same directory share one
 * object while anyone holds it. mainBundle() resolves its path from a set override, an environment
 * variable or the running executable, and keeps that bundle for the process. Each bundle caches
 * its info dictionary and every string table it loads under its own lock; tables come from an XML
 * property list or from the text format StringsParser reads.
 */
#include "platform/foundation/bundle.h"

#include "platform/foundation/property_list.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Nested bundles deeper than this are not searched: a link loop must not hang the search.
constexpr int kMaxSearchDepth = 16;

std::mutex& registryLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, std::weak_ptr<Bundle>>& registry()
{
    // Maps a normalized absolute path to its Bundle; entries stay after their bundle dies and are
    // refilled at the next lookup. Allocated and never deleted, so it is not destroyed at exit.
    static auto* bundles = new std::map<std::string, std::weak_ptr<Bundle>>();
    return *bundles;
}

// Empty until setMainBundlePath(); guarded by registryLock().
std::string& mainBundleOverride()
{
    static auto* path = new std::string();
    return *path;
}

bool isDirectory(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Falls back to /proc/self/exe when no QCoreApplication exists, and returns an empty string if
// that link cannot be read.
std::string runningExecutable()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath().toStdString();
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

// For /opt/App.app/Contents/MacOS/app the bundle is /opt/App.app; for /usr/bin/tool it is
// /usr/bin. An empty executable path yields an empty result.
std::string mainBundlePathFromExecutable()
{
    const fs::path executable = runningExecutable();
    const fs::path folder = executable.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return folder.parent_path().parent_path().string();
    return folder.string();
}

// A UTF-16 byte order mark makes each following byte pair one code unit, little- or big-endian,
// with a trailing odd byte dropped; a UTF-8 mark is stripped; other bytes are returned unchanged.
// Example: FF FE 41 00 decodes to "A".
std::string decodeText(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        // QString decodes UTF-16 by its byte order mark.
        const bool little = bytes.startsWith("\xFF\xFE");
        std::u16string units;
        for (qsizetype i = 2; i + 1 < bytes.size(); i += 2) {
            const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
            units.push_back(static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b)));
        }
        return QString::fromStdU16String(units).toStdString();
    }
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return bytes.mid(3).toStdString();
    return bytes.toStdString();
}

// ---- strings tables ----

class StringsParser {
public:
    explicit StringsParser(std::string_view text) : text_(text) {}

    // Reads a sequence of `key = value;` and `key;` statements, the second mapping a key to
    // itself, so "Cancel"; gives Cancel to Cancel. A repeated key keeps its last value; any syntax
    // error throws Failure.
    std::map<std::string, std::string> parse()
    {
        std::map<std::string, std::string> entries;
        while (true) {
            skipBlanks();
            if (pos_ >= text_.size())
                return entries;
            std::string key = token();
            skipBlanks();
            if (peek() == ';') {
                ++pos_;
                entries[key] = key;
                continue;
            }
            expect('=');
            skipBlanks();
            std::string value = token();
            skipBlanks();
            expect(';');
            entries[std::move(key)] = std::move(value);
        }
    }

    struct Failure {
        std::string message;
    };

private:
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    [[noreturn]] void fail(const std::string& why) const
    {
        const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, text_.size())), '\n');
        throw Failure{"line " + std::to_string(line) + ": " + why};
    }

    void expect(char c)
    {
        if (peek() != c)
            fail(std::string("expected '") + c + "'");
        ++pos_;
    }

    // Skips whitespace, line comments and block comments; a block comment with no closing mark
    // throws.
    void skipBlanks()
    {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else if (text_.compare(pos_, 2, "//") == 0) {
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    ++pos_;
            } else if (text_.compare(pos_, 2, "/*") == 0) {
                const auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos)
                    fail("unterminated comment");
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    // Unquoted keys and values may use letters, digits and _ . $ : / -, so a bare key such as
    // app.title-2 needs no quotes.
    static bool isWordCharacter(char c)
    {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == ':' ||
               c == '/' || c == '-';
    }

    std::string token()
    {
        if (peek() == '"')
            return quoted();
        const auto start = pos_;
        while (pos_ < text_.size() && isWordCharacter(text_[pos_]))
            ++pos_;
        // An empty token, as in `= "x";` with no key, throws.
        if (pos_ == start)
            fail("expected a string");
        return std::string(text_.substr(start, pos_ - start));
    }

    // Reads exactly `digits` hex digits: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233.
    unsigned hex(std::size_t digits)
    {
        unsigned value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = peek();
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                fail("bad \\U escape");
            value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
            ++pos_;
        }
        return value;
    }

    std::string quoted()
    {
        ++pos_; // opening quote
        std::u16string pendingUnits; // \U escapes, joined so that surrogate pairs decode
        std::string out;
        auto flushUnits = [&] {
            if (!pendingUnits.empty()) {
                out += QString::fromStdU16String(pendingUnits).toStdString();
                pendingUnits.clear();
            }
        };
        while (true) {
            if (pos_ >= text_.size())
                fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') {
                flushUnits();
                return out;
            }
            if (c != '\\') {
                flushUnits();
                out += c;
                continue;
            }
            if (pos_ >= text_.size())
                fail("unterminated string");
            const char e = text_[pos_++];
            if (e == 'U' || e == 'u') {
                pendingUnits.push_back(static_cast<char16_t>(hex(4)));
                continue;
            }
            flushUnits();
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            // Up to three octal digits: \101 gives 1 * 64 + 0 * 8 + 1 = 65.
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                unsigned value = static_cast<unsigned>(e - '0');
                for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
                    value = value * 8 + static_cast<unsigned>(text_[pos_++] - '0');
                out += static_cast<char>(value);
                break;
            }
            default: out += e; // \" \\ \' and any other character stand for themselves
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Returns null only when the file cannot be opened. Text whose first non-blank characters are an
// XML declaration is read as a property list, keeping only string-to-string pairs; otherwise the
// text format is parsed, and a parse failure yields an empty table rather than null.
std::shared_ptr<const std::map<std::string, std::string>> readStringsFile(const fs::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const std::string text = decodeText(file.readAll());
    auto entries = std::make_shared<std::map<std::string, std::string>>();
    auto start = text.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && text.compare(start, 5, "<?xml") == 0) {
        auto plist = propertyListFromXML(text);
        if (plist && plist->isDictionary())
            for (const auto& [key, value] : *plist->dictionary())
                if (key.isString() && value.isString())
                    (*entries)[key.string()] = value.string();
        return entries;
    }
    if (auto parsed = parseStringsTable(text))
        *entries = std::move(*parsed);
    return entries;
}

} // namespace

// errorMessage may be null; it is written only on failure.
std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view text, std::string* errorMessage)
{
    try {
        return StringsParser(text).parse();
    } catch (const StringsParser::Failure& failure) {
        if (errorMessage)
            *errorMessage = failure.message;
        return std::nullopt;
    }
}

// Returns null for an empty path or one that is not a directory. The path is made absolute with
// links resolved, falling back to lexical normalization when that fails, and trailing slashes are
// trimmed while "/" stays. The registry then returns the live Bundle for that path or makes one,
// so /a/b/ and /a/./b share an object.
std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path)
{
    if (path.empty() || !isDirectory(path))
        return nullptr;
    std::error_code ec;
    std::string absolute = fs::weakly_canonical(fs::absolute(path), ec).string();
    if (ec)
        absolute = fs::absolute(path).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    std::lock_guard<std::mutex> guard(registryLock());
    // operator[] inserts an empty weak pointer the first time a path is seen.
    auto& known = registry()[absolute];
    if (auto existing = known.lock())
        return existing;
    auto made = makeObject<Bundle>(absolute);
    known = made;
    return made;
}

// Takes effect at the next mainBundle() call; an empty path restores the other sources.
void Bundle::setMainBundlePath(const std::string& path)
{
    std::lock_guard<std::mutex> guard(registryLock());
    mainBundleOverride() = path;
}

// Path precedence: the setMainBundlePath() value, then a nonempty environment variable, then the
// folder derived from the running executable.
std::shared_ptr<Bundle> Bundle::mainBundle()
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(registryLock());
        path = mainBundleOverride();
    }
    if (path.empty())
        if (const char* fromEnvironment = std::getenv("TESSARINE_MAIN_BUNDLE"); fromEnvironment && *fromEnvironment)
            path = fromEnvironment;
    if (path.empty())
        path = mainBundlePathFromExecutable();
    // The main bundle is kept for the process once made, like every bundle the program opens.
    static std::mutex keepLock;
    // Keyed by bundle path, so a changed main path adds another kept bundle rather than replacing
    // the first.
    static auto* kept = new std::map<std::string, std::shared_ptr<Bundle>>();
    auto bundle = bundleWithPath(path);
    if (bundle) {
        std::lock_guard<std::mutex> guard(keepLock);
        (*kept)[bundle->bundlePath()] = bundle;
    }
    return bundle;
}

// Collects *.framework directories under Contents/Frameworks of the main bundle, sorted by path
// for a stable order; a missing folder gives an empty list through the error code.
std::vector<std::shared_ptr<Bundle>> Bundle::allFrameworks()
{
    std::vector<std::shared_ptr<Bundle>> out;
    auto main = mainBundle();
    if (!main)
        return out;
    const fs::path folder = fs::path(main->bundlePath()) / "Contents" / "Frameworks";
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".framework" && isDirectory(it->path()))
            found.push_back(it->path());
    std::sort(found.begin(), found.end());
    for (const auto& path : found)
        if (auto bundle = bundleWithPath(path.string()))
            out.push_back(bundle);
    return out;
}

// A bundle with a Contents folder uses Contents/Resources even when that folder is missing;
// otherwise Resources, otherwise the bundle root.
std::string Bundle::resourcePath() const
{
    const fs::path root = path_;
    if (isDirectory(root / "Contents"))
        return (root / "Contents" / "Resources").string();
    if (isDirectory(root / "Resources"))
        return (root / "Resources").string();
    return path_;
}

// The first candidate that is a regular file is used even if it does not parse as a dictionary;
// then, as when none exists, an empty dictionary is cached. The result is kept for the bundle's
// lifetime, so later edits to the file are not seen.
DictionaryRef Bundle::infoDictionary() const
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!info_) {
        const fs::path root = path_;
        for (const auto& candidate : {root / "Contents" / "Info.plist", root / "Info.plist", root / "Resources" / "Info.plist"}) {
            std::error_code ec;
            if (!fs::is_regular_file(candidate, ec))
                continue;
            auto plist = readPropertyListFile(candidate.string());
            if (plist && plist->isDictionary())
                info_ = plist->dictionary();
            break;
        }
        if (!info_)
            info_ = Dictionary::make();
    }
    return info_;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const
{
    return infoDictionary()->get(Value(key));
}

std::string Bundle::bundleIdentifier() const
{
    auto identifier = objectForInfoDictionaryKey("CFBundleIdentifier");
    return identifier.isString() ? identifier.string() : std::string();
}

// Returns the CFBundleExecutable entry only if it exists under Contents/MacOS; otherwise the main
// bundle reports the running executable and any other bundle an empty string.
std::string Bundle::executablePath() const
{
    auto name = objectForInfoDictionaryKey("CFBundleExecutable");
    if (name.isString() && !name.string().empty()) {
        const fs::path candidate = fs::path(path_) / "Contents" / "MacOS" / name.string();
        std::error_code ec;
        if (fs::exists(candidate, ec))
            return candidate.string();
    }
    auto main = mainBundle();
    if (main.get() == this)
        return runningExecutable();
    return {};
}

// Name "icon" with extension "png" looks for icon.png in resourcePath(); an empty name and
// extension give nullopt, as does a missing file.
std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view extension) const
{
    std::string file(name);
    if (!extension.empty())
        file += "." + std::string(extension);
    if (file.empty())
        return std::nullopt;
    const fs::path candidate = fs::path(resourcePath()) / file;
    std::error_code ec;
    if (!fs::exists(candidate, ec))
        return std::nullopt;
    return candidate.string();
}

// Lists direct children of resourcePath() with the given extension, so "bundle" matches x.bundle,
// sorted; an unreadable folder gives an empty list.
std::vector<std::string> Bundle::pathsForResourcesOfType(std::string_view extension) const
{
    std::vector<std::string> out;
    const std::string suffix = "." + std::string(extension);
    std::error_code ec;
    for (fs::directory_iterator it(resourcePath(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == suffix)
            out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each table is loaded once per bundle and cached, even when no file exists, so files are not read
// again. A missing key returns `value`, or the key itself when `value` is empty.
std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value, const std::string& table) const
{
    const std::string tableName = table.empty() ? "Localizable" : table;
    std::shared_ptr<const std::map<std::string, std::string>> entries;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = tables_.find(tableName);
        if (found != tables_.end()) {
            entries = found->second;
        } else {
            const fs::path resources = resourcePath();
            auto merged = std::make_shared<std::map<std::string, std::string>>();
            // The first folder that has the table wins for each key; later ones fill gaps.
            for (const char* folder : {"en.lproj", "English.lproj", "Base.lproj", ""}) {
                // An empty folder name stands for resourcePath() itself; insert() keeps keys
                // already present.
                const fs::path file = (folder[0] ? resources / folder : resources) / (tableName + ".strings");
                if (auto read = readStringsFile(file))
                    merged->insert(read->begin(), read->end());
            }
            entries = merged;
            tables_[tableName] = merged;
        }
    }
    auto hit = entries->find(key);
    if (hit != entries->end())
        return hit->second;
    return value.empty() ? key : value;
}

std::optional<std::string> Bundle::locateBundleWithName(std::string_view name) const
{
    return locate(name, 0);
}

// Tries name.bundle directly in this bundle's resources, then each nested .bundle in sorted order,
// depth first. At depth kMaxSearchDepth only the direct path is checked.
std::optional<std::string> Bundle::locate(std::string_view name, int depth) const
{
    if (auto direct = pathForResource(name, "bundle"); direct && isDirectory(*direct))
        return direct;
    if (depth >= kMaxSearchDepth)
        return std::nullopt;
    for (const auto& nested : pathsForResourcesOfType("bundle")) {
        auto bundle = bundleWithPath(nested);
        if (!bundle)
            continue;
        if (auto found = bundle->locate(name, depth + 1))
            return found;
    }
    return std::nullopt;
}

// Searches the main bundle first, then each framework in path order, returning the first match.
std::optional<std::string> Bundle::locateBundleNamed(std::string_view name)
{
    if (auto main = mainBundle())
        if (auto found = main->locateBundleWithName(name))
            return found;
    for (const auto& framework : allFrameworks())
        if (auto found = framework->locateBundleWithName(name))
            return found;
    return std::nullopt;
}

std::string Bundle::description() const
{
    return Object::description() + " " + path_;
}

} // namespace platform
