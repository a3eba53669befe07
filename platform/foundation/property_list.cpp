/*
 * Converts between the XML property list format and Value trees, and reads and writes such
 * documents from files. PlistReader pulls tokens from a QXmlStreamReader and builds values
 * recursively. element() dispatches on the tag name, containers call nextValue() until it returns
 * nil at their closing tag, and leaf parsers turn element text into numbers, dates and bytes. The
 * writer walks a Value depth first, appending tab-indented XML to one string. Both directions
 * signal errors by throwing Failure, which only the public functions catch, turning it into
 * std::nullopt or false plus an optional message.
 */
#include "platform/foundation/property_list.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QXmlStreamReader>

#include "platform/foundation/file_utilities.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace platform {
namespace {

// ---- reading ----

struct Failure {
    // Carries either a line-prefixed message from fail() or a writer message up to the public
    // entry points.
    std::string message;
};

// Arrays and dictionaries within one another. The reader recurses per level, so a damaged or
// hostile file must not choose how deep the stack goes.
constexpr int kMaxNesting = 512;

// Holds the parse position and the current container depth. Each public call builds one reader for
// one document and drops it after the first Failure, so its state is never reset.
class PlistReader {
public:
    // The bytes are copied into a QByteArray for the stream reader, so the caller's view need not
    // outlive construction.
    explicit PlistReader(std::string_view xml) : xml_(QByteArray(xml.data(), static_cast<qsizetype>(xml.size()))) {}

    // Skips the prolog and DOCTYPE up to the first element, which must be plist, and reads one
    // value inside it. It then scans the rest, so a second element anywhere or a syntax error in
    // the tail fails the read.
    Value document()
    {
        while (!xml_.atEnd()) {
            auto token = xml_.readNext();
            if (token == QXmlStreamReader::StartElement) {
                if (xml_.name() != u"plist")
                    fail("the document is not a property list");
                Value top = nextValue(true);
                // Only closing tags and blanks may follow.
                while (!xml_.atEnd()) {
                    token = xml_.readNext();
                    if (token == QXmlStreamReader::StartElement)
                        fail("more than one value in the property list");
                }
                check();
                return top;
            }
        }
        // Reached only when no element starts at all; a recorded stream error is reported ahead of
        // the generic message.
        check();
        fail("no property list in the document");
        return {};
    }

private:
    [[noreturn]] void fail(const std::string& why)
    {
        throw Failure{fmt::format("line {}: {}", xml_.lineNumber(), why)};
    }
    // Turns any error the stream reader recorded, such as malformed XML or a premature end, into a
    // Failure. It is called after each read step so that no bad token is acted on.
    void check()
    {
        if (xml_.hasError())
            fail(xml_.errorString().toStdString());
    }

    // The next element's value; at the plist level an empty plist is allowed to hold nothing.
    Value nextValue(bool topLevel = false)
    {
        // Skips comments, processing instructions and whitespace. A closing tag means the
        // enclosing container ended; at the top level that fails, so <plist/> and <plist></plist>
        // are rejected.
        while (true) {
            auto token = xml_.readNext();
            check();
            if (token == QXmlStreamReader::StartElement)
                return element();
            if (token == QXmlStreamReader::EndElement || xml_.atEnd()) {
                if (topLevel)
                    fail("empty property list");
                return {}; // end of a container: nil marks it
            }
            if (token == QXmlStreamReader::Characters && !xml_.isWhitespace())
                fail("text outside an element");
        }
    }

    // Reads up to this element's closing tag; a nested element inside a leaf is a stream error,
    // which check() reports.
    std::string elementText()
    {
        auto content = xml_.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        check();
        return content.toStdString();
    }

    // One level of container nesting for as long as it lives.
    class Level {
    public:
        // Counts depth on entry and fails past kMaxNesting, e.g. 512 nested arrays pass and the
        // 513th fails. When the constructor throws, the destructor does not run, but the reader is
        // dropped after any Failure anyway.
        explicit Level(PlistReader& reader) : reader_(reader)
        {
            if (++reader_.nesting_ > kMaxNesting)
                reader_.fail(fmt::format("containers nested deeper than {} levels", kMaxNesting));
        }
        ~Level() { --reader_.nesting_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;

    private:
        PlistReader& reader_;
    };

    // Called just after a StartElement token. Each Level object stays alive while the container's
    // children are parsed, so the depth count covers the whole subtree.
    Value element()
    {
        const QString name = xml_.name().toString();
        if (name == u"dict") {
            Level level(*this);
            return dictionary();
        }
        if (name == u"array") {
            Level level(*this);
            auto array = Array::make();
            // Items are read until nextValue returns nil, which it does at </array>.
            while (true) {
                Value item = nextValue();
                if (item.isNil())
                    return Value(array);
                array->add(std::move(item));
            }
        }
        if (name == u"string")
            return Value(elementText());
        if (name == u"integer")
            return integer(elementText());
        if (name == u"real")
            return real(elementText());
        // <true/> and <false/> must be empty; readElementText gives an empty string for the
        // self-closing form.
        if (name == u"true" || name == u"false") {
            const bool truth = name == u"true";
            if (!elementText().empty())
                fail("a boolean holds no text");
            return Value(truth);
        }
        if (name == u"date")
            return date(elementText());
        if (name == u"data")
            return data(elementText());
        // fail never returns, so no value is needed after it.
        fail("unknown element <" + name.toStdString() + ">");
    }

    // Entered after <dict>; each entry must be a <key> element followed by one value element. A
    // </dict> right after a key makes nextValue return nil, which is reported below.
    Value dictionary()
    {
        auto dict = Dictionary::make();
        while (true) {
            auto token = xml_.readNext();
            check();
            if (token == QXmlStreamReader::EndElement)
                return Value(dict);
            if (token == QXmlStreamReader::Characters && !xml_.isWhitespace())
                fail("text outside an element");
            if (token != QXmlStreamReader::StartElement)
                continue;
            if (xml_.name() != u"key")
                fail("a dictionary entry without a key");
            std::string key = elementText();
            Value value = nextValue();
            if (value.isNil())
                fail("the key \"" + key + "\" has no value");
            // Keys are stored as string Values, matching the writer's rule that dictionary keys be
            // strings.
            dict->set(Value(std::move(key)), std::move(value));
        }
    }

    // Accepts surrounding whitespace and one leading '+'. Signed parsing comes first, so " +42 "
    // gives int64 42 and "-7" gives -7. A value past the int64 range, such as
    // 18446744073709551615, fails that parse and is kept as uint64. Trailing junk such as "12abc"
    // fails both parses, because each must consume every character.
    Value integer(const std::string& content)
    {
        std::string_view digits = content;
        while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front())))
            digits.remove_prefix(1);
        while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back())))
            digits.remove_suffix(1);
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        std::int64_t signedValue = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), signedValue);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
            return Value(signedValue);
        std::uint64_t unsignedValue = 0;
        auto [uend, uec] = std::from_chars(digits.data(), digits.data() + digits.size(), unsignedValue);
        if (uec == std::errc() && uend == digits.data() + digits.size() && !digits.empty())
            return Value(unsignedValue);
        fail("not an integer: \"" + content + "\"");
    }

    Value real(const std::string& content)
    {
        bool ok = false;
        const double number = QString::fromStdString(content).trimmed().toDouble(&ok);
        if (!ok) {
            const QString word = QString::fromStdString(content).trimmed().toLower();
            if (word == u"nan")
                return Value(std::nan(""));
            if (word == u"+infinity" || word == u"infinity" || word == u"inf")
                return Value(HUGE_VAL);
            if (word == u"-infinity" || word == u"-inf")
                return Value(-HUGE_VAL);
            fail("not a real: \"" + content + "\"");
        }
        return Value(number);
    }

    // Parses ISO 8601 text with Qt and stores the moment as whole seconds since 1970, held as a
    // double.
    Value date(const std::string& content)
    {
        auto when = QDateTime::fromString(QString::fromStdString(content).trimmed(), Qt::ISODate);
        if (!when.isValid())
            fail("not a date: \"" + content + "\"");
        return Value(Date{static_cast<double>(when.toSecsSinceEpoch())});
    }

    Value data(const std::string& content)
    {
        // Whitespace, including line breaks inside the element, is removed first, because the
        // strict decode below would reject it.
        QByteArray compact;
        for (char c : content)
            if (!std::isspace(static_cast<unsigned char>(c)))
                compact.append(c);
        // AbortOnBase64DecodingErrors makes any invalid character give an unsuccessful result
        // instead of skipped bytes.
        auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            fail("data is not Base64");
        const QByteArray& bytes = *decoded;
        return Value(Bytes(bytes.begin(), bytes.end()));
    }

    QXmlStreamReader xml_;
    // Current container depth, changed only by Level.
    int nesting_ = 0;
};

// ---- writing ----

std::string escaped(std::string_view raw)
{
    // Only &, < and > are replaced, which is enough for element text; the writer never places
    // values inside attributes.
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// NaN and the infinities get words that real() accepts back; other values use std::to_chars'
// shortest round-trip form.
std::string realText(double number)
{
    if (std::isnan(number))
        return "nan";
    if (std::isinf(number))
        return number > 0 ? "+infinity" : "-infinity";
    // Shortest text that reads back to the same double.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    (void)ec;
    std::string out(buffer, end);
    // A whole number would print without a point (3.0 becomes "3"), so ".0" is appended to keep it
    // a real. "1e+20" already has an exponent and is left alone.
    if (out.find_first_of(".eE") == std::string::npos)
        out += ".0";
    return out;
}

// Appends value at the given depth, one tab per level. Containers recurse with depth + 1, so the
// root's children sit one tab in.
void write(const Value& value, int depth, std::string& out)
{
    const std::string indent(static_cast<std::size_t>(depth), '\t');
    switch (value.kind()) {
    case Value::Kind::Dictionary: {
        const auto& dict = *value.dictionary();
        if (dict.isEmpty()) {
            out += indent + "<dict/>\n";
            return;
        }
        out += indent + "<dict>\n";
        // Each key goes one tab deeper than <dict>, level with its value; a non-string key stops
        // the whole write.
        for (const auto& [key, item] : dict) {
            if (!key.isString())
                throw Failure{"a dictionary key is not a string: " + key.description()};
            out += indent + "\t<key>" + escaped(key.string()) + "</key>\n";
            write(item, depth + 1, out);
        }
        out += indent + "</dict>\n";
        return;
    }
    case Value::Kind::Array: {
        const auto& array = *value.array();
        if (array.isEmpty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const auto& item : array)
            write(item, depth + 1, out);
        out += indent + "</array>\n";
        return;
    }
    case Value::Kind::String:
        out += indent + "<string>" + escaped(value.string()) + "</string>\n";
        return;
    case Value::Kind::Number:
        // A Value marked Bool is written as <true/> or <false/> rather than as an integer.
        switch (value.numberType()) {
        case Value::NumberType::Bool:
            out += indent + (value.boolValue() ? "<true/>\n" : "<false/>\n");
            return;
        case Value::NumberType::Signed:
            out += indent + "<integer>" + std::to_string(value.integerValue()) + "</integer>\n";
            return;
        // Unsigned values keep their full range, e.g. 18446744073709551615, which integer() reads
        // back as uint64.
        case Value::NumberType::Unsigned:
            out += indent + "<integer>" + std::to_string(value.unsignedLongLongValue()) + "</integer>\n";
            return;
        case Value::NumberType::Double:
            out += indent + "<real>" + realText(value.doubleValue()) + "</real>\n";
            return;
        }
        return;
    // Fractional seconds are floored, not truncated. So -0.5 is written as 1969-12-31T23:59:59Z
    // and 1.9 as 1970-01-01T00:00:01Z.
    case Value::Kind::Date: {
        // The format keeps whole seconds.
        auto when = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(value.date().secondsSince1970)),
                                                  Qt::UTC);
        out += indent + "<date>" + when.toString(Qt::ISODate).toStdString() + "</date>\n";
        return;
    }
    case Value::Kind::Data: {
        const auto& bytes = value.data();
        QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        out += indent + "<data>" + raw.toBase64().toStdString() + "</data>\n";
        return;
    }
    // Kinds with no property list element stop the write with a Failure.
    default:
        throw Failure{"a property list cannot hold " + value.description()};
    }
}

} // namespace

// Only Failure is caught; its line-prefixed message is stored only when errorMessage is non-null.
std::optional<Value> propertyListFromXML(std::string_view xml, std::string* errorMessage)
{
    try {
        PlistReader reader(xml);
        return reader.document();
    } catch (const Failure& failure) {
        if (errorMessage)
            *errorMessage = failure.message;
        return std::nullopt;
    }
}

// An open failure is reported with the path, while parse errors come back from propertyListFromXML
// without it.
std::optional<Value> readPropertyListFile(const std::string& path, std::string* errorMessage)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorMessage)
            *errorMessage = path + ": " + file.errorString().toStdString();
        return std::nullopt;
    }
    const QByteArray content = file.readAll();
    return propertyListFromXML(std::string_view(content.constData(), static_cast<std::size_t>(content.size())),
                               errorMessage);
}

std::optional<std::string> propertyListXML(const Value& value, std::string* errorMessage)
{
    // On a write Failure the partly built string is discarded, so callers never get half a
    // document.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n";
    try {
        write(value, 0, out);
    } catch (const Failure& failure) {
        if (errorMessage)
            *errorMessage = failure.message;
        return std::nullopt;
    }
    out += "</plist>\n";
    return out;
}

bool writePropertyListFile(const Value& value, const std::string& path, std::string* errorMessage)
{
    // Serialization errors are already in errorMessage, so the function returns before touching
    // the file.
    auto xml = propertyListXML(value, errorMessage);
    if (!xml)
        return false;
    // Every write, flush and close checked, and nothing renamed after a failure: a full disk
    // leaves the old file whole.
    if (const int error = writeFileAtomically(path, *xml, 0644)) {
        if (errorMessage)
            *errorMessage = path + ": " + std::strerror(error);
        return false;
    }
    return true;
}

std::optional<Value> readPropertyListStore(const std::string& path, std::string* errorMessage)
{
    // The message is cleared first. A load that fails without an error code returns nullopt with
    // an empty message, while every parse failure leaves a path-prefixed one.
    if (errorMessage)
        errorMessage->clear();
    int error = 0;
    auto bytes = loadStoredFile(path, &error);
    if (!bytes) {
        if (error && errorMessage)
            *errorMessage = path + ": " + std::strerror(error);
        return std::nullopt;
    }
    std::string reason;
    // The parser's reason is collected separately so the path can be prefixed; the fallback text
    // covers an empty reason.
    auto value = propertyListFromXML(*bytes, &reason);
    if (!value && errorMessage)
        *errorMessage = path + ": " + (reason.empty() ? std::string("not a property list") : reason);
    return value;
}

bool writePropertyListStore(const Value& value, const std::string& path, mode_t mode, std::string* errorMessage)
{
    auto xml = propertyListXML(value, errorMessage);
    if (!xml)
        return false;
    // Unlike writePropertyListFile, the caller picks the permission mode here, and saving goes
    // through saveStoredFile.
    if (const int error = saveStoredFile(path, *xml, mode)) {
        if (errorMessage)
            *errorMessage = path + ": " + std::strerror(error);
        return false;
    }
    return true;
}

} // namespace platform
