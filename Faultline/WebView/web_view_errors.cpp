#include "Faultline/WebView/web_view_errors.h"

#include "Faultline/Capture/handlers.h"

#include <QFile>
#include <QObject>
#include <QVariant>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {

// Keeps the page's own handler as the previous one and the kit's in place: a later assignment to
// window.onerror (in the page's onload or any time after) only replaces the previous handler, so
// errors keep reaching the kit and the page still sees them.
const char* const kKeepHandlersScript = R"JS(
var faultlineOriginalOnLoad = window.onload;
var faultlineOriginalOnError = window.onerror;
(function () {
  var descriptor = Object.getOwnPropertyDescriptor(window, 'onerror');
  if (descriptor && descriptor.set) {
    descriptor.set.call(window, faultlineOnError);
    Object.defineProperty(window, 'onerror', {
      configurable: true,
      get: function () { return faultlineOnError; },
      set: function (handler) { if (handler !== faultlineOnError) { faultlineOriginalOnError = handler; } }
    });
  } else {
    window.onerror = faultlineOnError;
  }
})();
)JS";

// Posts each error to the "faultline" channel object (queued until the channel is up), then calls
// the page's previous handler with the same arguments.
const char* const kOnErrorScript = R"JS(
var faultlinePending = [];
var faultlineHandler = null;
new QWebChannel(qt.webChannelTransport, function (channel) {
  faultlineHandler = channel.objects.faultline;
  faultlinePending.forEach(function (message) { faultlineHandler.postMessage(message); });
  faultlinePending = [];
});
function faultlineOnError(msg, url, line, column, error) {
  var message = {msg: String(msg), url: String(url), line: line, column: column};
  if (faultlineHandler) { faultlineHandler.postMessage(message); } else { faultlinePending.push(message); }
  if (typeof faultlineOriginalOnError === 'function') {
    return faultlineOriginalOnError.apply(this, arguments);
  }
  return false;
}
)JS";

class MessageHandler : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

public Q_SLOTS:
    void postMessage(const QVariant& body) { FLTWebViewRecordScriptMessage(body); }
};

QWebEngineScript makeScript(const QString& name, const QString& source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    // At document creation, before the page's own scripts: errors they raise while the document
    // is parsed are caught too.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    script.setWorldId(QWebEngineScript::MainWorld);
    return script;
}

} // namespace

bool FLTWebViewInstallErrorScript(QWebEnginePage* page)
{
    if (page == nullptr || page->webChannel() != nullptr)
        return false;
    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!channelScript.open(QIODevice::ReadOnly))
        return false;
    const QString channelSource = QString::fromUtf8(channelScript.readAll());
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("faultline"), new MessageHandler(channel));
    page->setWebChannel(channel);
    page->scripts().insert(makeScript(QStringLiteral("faultline-channel"), channelSource));
    page->scripts().insert(makeScript(QStringLiteral("faultline-errors"),
        QStringLiteral("%1%2").arg(QString::fromUtf8(kKeepHandlersScript), QString::fromUtf8(kOnErrorScript))));
    return true;
}

bool FLTWebViewRecordScriptMessage(const QVariant& body)
{
    if (body.typeId() != QMetaType::QVariantMap)
        return false;
    const QByteArray reason = body.toMap().value(QStringLiteral("msg")).toString().toUtf8();
    FLTExceptionRecord(FLTExceptionScript, "exception", reason.constData(), false);
    return true;
}

#include "web_view_errors.moc"
