/*
 * Registers with setElementQuery a query that answers only for web views. It runs a read-only
 * script for the element with the given id, then turns the script's CSS-pixel box into screen
 * pixels using the view's zoom factor and its on-screen origin. The result goes to the caller's
 * answer callback as a JSON object, or as nullptr when nothing can be read.
 */
#include "app/uidriver/ui_driver_web.h"

#include "app/uidriver/ui_driver.h"

#include <QJsonObject>
#include <QPointer>
#include <QVariantMap>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

namespace ui_driver {

namespace {

// Reads one element in a script world of its own; it changes nothing on the page. The geometry is
// in the view's CSS pixels, which the view maps to the screen.
QString elementScript(const QString& id)
{
    // Backslash is escaped first so the backslashes added for quotes and line breaks are not
    // doubled; an id a"b becomes a\"b and stays one JavaScript string literal.
    QString quoted = id;
    quoted.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n").replace('\r', "\\r");
    return QStringLiteral(
               "(function () {"
               "  var e = document.getElementById(\"%1\");"
               "  if (!e) return null;"
               "  var r = e.getBoundingClientRect();"
               "  return {tag: e.tagName.toLowerCase(), type: e.type || '', value: e.value === undefined ? '' : String(e.value),"
               "          text: e.innerText || '', x: r.left, y: r.top, width: r.width, height: r.height,"
               "          focused: document.activeElement === e, zoom: window.devicePixelRatio || 1};"
               "})()")
        .arg(quoted);
}

} // namespace

void installWebElementQuery()
{
    setElementQuery([](QWidget* widget, const QString& id, std::function<void(const QJsonObject*)> answer) {
        auto* view = qobject_cast<QWebEngineView*>(widget);
        // Returns false for any widget that is not a web view with a page; true only means the
        // script was queued, and the answer arrives later from the script's callback.
        if (!view || !view->page())
            return false;
        // The QPointer becomes null if the view is destroyed before the script result comes back,
        // and the callback then answers nullptr instead of touching it.
        QPointer<QWebEngineView> guard(view);
        view->page()->runJavaScript(
            elementScript(id), QWebEngineScript::ApplicationWorld, [guard, answer](const QVariant& result) {
                // The script returns null for a missing element, which is not a map, so an unknown
                // id also gets nullptr.
                if (!guard || result.typeId() != QMetaType::QVariantMap) {
                    answer(nullptr);
                    return;
                }
                const QVariantMap map = result.toMap();
                const double zoom = guard->zoomFactor();
                const QPoint origin = guard->mapToGlobal(QPoint(0, 0));
                // Example: a left edge of 10 CSS pixels at zoom factor 1.5 becomes 15, then the
                // view's screen origin is added to x and y but not to width or height.
                const auto at = [&](const char* key) { return map.value(key).toDouble() * zoom; };
                const QJsonObject geometry{{"x", origin.x() + qRound(at("x"))}, {"y", origin.y() + qRound(at("y"))},
                                           {"width", qRound(at("width"))}, {"height", qRound(at("height"))}};
                const QJsonObject element{{"tag", map.value("tag").toString()}, {"type", map.value("type").toString()},
                                          {"value", map.value("value").toString()}, {"text", map.value("text").toString()},
                                          {"geometry", geometry}, {"focused", map.value("focused").toBool()}};
                // The element lives on this stack frame, so the pointer is only valid during the
                // call.
                answer(&element);
            });
        return true;
    });
}

} // namespace ui_driver
