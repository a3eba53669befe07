#pragma once
// Script errors of an embedded web page recorded as non-fatal script exceptions of the crash kit.
// A script injected into the page's main frame reports every uncaught error (message, URL, line,
// column) through a web channel object named "faultline"; the page's own error handler, whenever
// the page sets it, is still called.
//
//   FLTWebViewInstallErrorScript(page);   // before the page loads
//
// Threads: the main thread (the page's).

class QVariant;
class QWebEnginePage;

// Adds the scripts and the channel to the page; false when the channel script is missing or the
// page already has a web channel of its own.
bool FLTWebViewInstallErrorScript(QWebEnginePage* page);

// Records a message whose body is a map ("msg", "url", "line", "column") as a script exception
// named "exception" with the message as reason; false for any other body.
bool FLTWebViewRecordScriptMessage(const QVariant& body);
