/*
 * Turns a window manager's close request into one of two things: a quit mark kept as a window
 * property, read elsewhere through closeRequestQuits, or a refused close event followed by an
 * answer run later. The answer lives in a CloseRequestAnswer child of the window that filters its
 * events, found again by its type, so a second call swaps the answer in place instead of adding a
 * second filter.
 */
#include "app/ui/WindowCloseRequest.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace {

constexpr const char* kQuitsProperty = "tessarineCloseRequestQuits";
constexpr const char* kAnswerName = "closeRequestAnswer";

// Lives with the window it watches (its child), so the answer goes with the window.
class CloseRequestAnswer : public QObject {
public:
    CloseRequestAnswer(QWidget* window, std::function<void()> answer) : QObject(window), answer_(std::move(answer))
    {
        setObjectName(QLatin1String(kAnswerName));
        window->installEventFilter(this);
    }
    void setAnswer(std::function<void()> answer) { answer_ = std::move(answer); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Events of any other object pass on untouched.
        if (watched != parent() || !isWindowCloseRequest(watched, event))
            return QObject::eventFilter(watched, event);
        // Refused: the window stays until the answer decides.
        event->ignore();
        // With this object as the context, the answer is dropped if the window and so this child
        // are deleted first; answer_ is read only when the timer fires, so an answer replaced
        // meanwhile is the one that runs.
        QTimer::singleShot(0, this, [this] {
            if (answer_)
                answer_();
        });
        return true;
    }

private:
    std::function<void()> answer_;
};

} // namespace

bool isWindowCloseRequest(const QObject* watched, const QEvent* event)
{
    // A close the program makes itself is not spontaneous and is turned away here.
    if (!watched || !event || event->type() != QEvent::Close || !event->spontaneous() || !watched->isWidgetType())
        return false;
    return static_cast<const QWidget*>(watched)->isWindow();
}

void markCloseRequestAsQuit(QWidget* window)
{
    if (window)
        window->setProperty(kQuitsProperty, true);
}

// A null window, or one never marked, reads false.
bool closeRequestQuits(const QWidget* window) { return window && window->property(kQuitsProperty).toBool(); }

void answerCloseRequest(QWidget* window, std::function<void()> answer)
{
    if (!window)
        return;
    for (QObject* child : window->children())
        if (auto* installed = dynamic_cast<CloseRequestAnswer*>(child)) {
            installed->setAnswer(std::move(answer));
            return;
        }
    new CloseRequestAnswer(window, std::move(answer));
}
