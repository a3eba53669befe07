/*
 * Builds QFonts from interface names. A trailing "Italic", then at most one trailing weight word,
 * are cut from the family and become the style and weight. Every size goes through setFontSize as
 * a whole pixel size.
 */
#include "platform/appkit/fonts.h"

#include <QGuiApplication>
#include <QString>

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform {

namespace {

struct WeightWord {
    const char* word;
    QFont::Weight weight;
};

// Each word is matched case-sensitively after a space, and the search stops at the first match, so
// at most one weight word is taken.
constexpr WeightWord kWeightWords[] = {
    {"Extrabold", QFont::ExtraBold}, {"ExtraBold", QFont::ExtraBold}, {"Semibold", QFont::DemiBold},
    {"SemiBold", QFont::DemiBold},   {"Bold", QFont::Bold},           {"Light", QFont::Light},
    {"Regular", QFont::Normal},
};

bool dropSuffix(QString& name, const char* word)
{
    const QString suffix = QStringLiteral(" ") + QLatin1String(word);
    if (!name.endsWith(suffix))
        return false;
    name.chop(suffix.size());
    return true;
}

} // namespace

void setFontSize(QFont& font, double size)
{
    // This sets a pixel size, not a point size. 12.4 becomes 12, 12.5 becomes 13, and 0.3 rounds
    // to 0 and is raised to 1.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
}

QFont systemFont(double size)
{
    QFont font = QGuiApplication::font();
    setFontSize(font, size);
    return font;
}

QFont fontNamed(std::string_view name, double size)
{
    QString family = QString::fromUtf8(name.data(), qsizetype(name.size())).trimmed();
    if (family.isEmpty())
        return systemFont(size);
    // Italic is cut first, so "Open Sans Bold Italic" is bold italic Open Sans, while "Open Sans
    // Italic Bold" keeps "Open Sans Italic" as its family.
    const bool italic = dropSuffix(family, "Italic");
    QFont::Weight weight = QFont::Normal;
    for (const auto& entry : kWeightWords) {
        if (dropSuffix(family, entry.word)) {
            weight = entry.weight;
            break;
        }
    }
    QFont font(family);
    font.setWeight(weight);
    font.setItalic(italic);
    setFontSize(font, size);
    return font;
}

} // namespace platform
