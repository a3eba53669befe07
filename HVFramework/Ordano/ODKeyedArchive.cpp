#include "HVFramework/Ordano/ODKeyedArchive.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

using platform::Value;

ODCoder::ODCoder() : storage_(platform::Dictionary::make()) {}

ODCoder::ODCoder(platform::DictionaryRef storage) : storage_(storage ? std::move(storage) : platform::Dictionary::make()) {}

void ODCoder::encodeObject(const Value& value, const std::string& key) { storage_->setOrRemove(Value(key), value); }
void ODCoder::encodeBool(bool value, const std::string& key) { storage_->set(Value(key), Value(value)); }
void ODCoder::encodeDouble(double value, const std::string& key) { storage_->set(Value(key), Value(value)); }
void ODCoder::encodeInteger(std::int64_t value, const std::string& key) { storage_->set(Value(key), Value(value)); }

Value ODCoder::decodeObject(const std::string& key) const { return storage_->get(Value(key)); }
bool ODCoder::decodeBool(const std::string& key) const { return decodeObject(key).boolValue(); }
double ODCoder::decodeDouble(const std::string& key) const { return decodeObject(key).doubleValue(); }
std::int64_t ODCoder::decodeInteger(const std::string& key) const { return decodeObject(key).integerValue(); }
bool ODCoder::containsValueForKey(const std::string& key) const { return storage_->contains(Value(key)); }

std::string ODCoder::className() const { return decodeObject(ODKeyedArchive::kClassKey).string(); }
void ODCoder::setClassName(const std::string& name) { storage_->set(Value(ODKeyedArchive::kClassKey), Value(name)); }

namespace ODKeyedArchive {
namespace {

constexpr const char* kArchiverName = "ODKeyedArchiver";
constexpr std::int64_t kVersion = 1;

QString qstring(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void writeValue(QXmlStreamWriter& xml, const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::String:
        xml.writeTextElement("string", qstring(value.string()));
        break;
    case Value::Kind::Number:
        switch (value.numberType()) {
        case Value::NumberType::Bool:
            xml.writeEmptyElement(value.boolValue() ? "true" : "false");
            break;
        case Value::NumberType::Double:
            xml.writeTextElement("real", qstring(value.description()));
            break;
        case Value::NumberType::Unsigned:
            xml.writeTextElement("integer", QString::number(value.unsignedLongLongValue()));
            break;
        case Value::NumberType::Signed:
            xml.writeTextElement("integer", QString::number(value.integerValue()));
            break;
        }
        break;
    case Value::Kind::Array:
        xml.writeStartElement("array");
        for (const auto& item : *value.array())
            writeValue(xml, item);
        xml.writeEndElement();
        break;
    case Value::Kind::Dictionary:
        xml.writeStartElement("dict");
        for (const auto& entry : *value.dictionary()) {
            // Property lists key dictionaries by strings; anything else has no place in them.
            if (!entry.first.isString())
                continue;
            xml.writeTextElement("key", qstring(entry.first.string()));
            writeValue(xml, entry.second);
        }
        xml.writeEndElement();
        break;
    default:
        // Not archivable: written as an empty string so the enclosing dictionary stays well formed.
        xml.writeTextElement("string", QString());
        break;
    }
}

std::optional<Value> readValue(QXmlStreamReader& xml);

// Reads the element the reader stands on (a start element) to its end.
std::optional<Value> readElement(QXmlStreamReader& xml)
{
    const auto name = xml.name();
    if (name == u"string" || name == u"key") {
        return Value(xml.readElementText().toStdString());
    }
    if (name == u"integer") {
        const std::string text = xml.readElementText().trimmed().toStdString();
        std::int64_t number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec == std::errc() && end == text.data() + text.size())
            return Value(number);
        std::uint64_t unsignedNumber = 0;
        auto [uend, uec] = std::from_chars(text.data(), text.data() + text.size(), unsignedNumber);
        if (uec == std::errc() && uend == text.data() + text.size())
            return Value(unsignedNumber);
        return std::nullopt;
    }
    if (name == u"real") {
        bool ok = false;
        const double number = xml.readElementText().trimmed().toDouble(&ok);
        return ok ? std::optional<Value>(Value(number)) : std::nullopt;
    }
    if (name == u"true" || name == u"false") {
        const bool truth = name == u"true";
        xml.skipCurrentElement();
        return Value(truth);
    }
    if (name == u"array") {
        auto array = platform::Array::make();
        while (xml.readNextStartElement()) {
            auto item = readElement(xml);
            if (!item)
                return std::nullopt;
            array->add(std::move(*item));
        }
        return xml.hasError() ? std::nullopt : std::optional<Value>(Value(array));
    }
    if (name == u"dict") {
        auto dictionary = platform::Dictionary::make();
        while (xml.readNextStartElement()) {
            if (xml.name() != u"key")
                return std::nullopt;
            std::string key = xml.readElementText().toStdString();
            if (!xml.readNextStartElement())
                return std::nullopt;
            auto item = readElement(xml);
            if (!item)
                return std::nullopt;
            dictionary->set(Value(std::move(key)), std::move(*item));
        }
        return xml.hasError() ? std::nullopt : std::optional<Value>(Value(dictionary));
    }
    return std::nullopt;
}

} // namespace

std::string propertyListText(const Value& value)
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeStartDocument();
    xml.writeDTD("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
    xml.writeStartElement("plist");
    xml.writeAttribute("version", "1.0");
    writeValue(xml, value);
    xml.writeEndElement();
    xml.writeEndDocument();
    return out.toStdString();
}

std::optional<Value> propertyListValue(const std::string& text)
{
    QXmlStreamReader xml(QByteArray::fromStdString(text));
    if (!xml.readNextStartElement() || xml.name() != u"plist")
        return std::nullopt;
    if (!xml.readNextStartElement())
        return std::nullopt;
    auto value = readElement(xml);
    if (!value || xml.hasError())
        return std::nullopt;
    return value;
}

platform::Bytes archivedData(const ODCoder& root)
{
    ODCoder archive;
    archive.encodeObject(Value(kArchiverName), "$archiver");
    archive.encodeInteger(kVersion, "$version");
    archive.encodeObject(root.value(), "$top");
    return platform::bytesFromString(propertyListText(archive.value()));
}

std::optional<ODCoder> unarchive(const platform::Bytes& data)
{
    auto value = propertyListValue(platform::stringFromBytes(data));
    if (!value || !value->isDictionary())
        return std::nullopt;
    ODCoder archive(value->dictionary());
    if (archive.decodeObject("$archiver").string() != kArchiverName)
        return std::nullopt;
    auto top = archive.decodeObject("$top");
    if (!top.isDictionary())
        return std::nullopt;
    return ODCoder(top.dictionary());
}

bool writeAtomically(const std::filesystem::path& path, const platform::Bytes& data)
{
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    std::string temporary = path.string() + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // The rename must not publish a file whose bytes are still only in the page cache.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    ::chmod(temporary.c_str(), 0644);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<platform::Bytes> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    platform::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return data;
}

} // namespace ODKeyedArchive
