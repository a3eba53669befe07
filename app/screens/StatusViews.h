#pragma once
// The main window's small status views and the classes that change one behaviour of a kit base.
//
// They keep no model state: the main screen sets their properties and each turns the value into
// texts, images, colours and fonts. Texts are localisation keys of the application's strings table
// (localizedText), except "Live" and "?".
//
// - TitleBarView: what the broadcaster is ready for (or not ready for, without a streaming key),
//   live with the viewer count, recording with the elapsed time, a server that takes nothing or
//   silent when live or recording without a microphone, or connecting (which overrides every state). State and connecting changes mark
//   the view for display only when the value changed; the table is applied when it is displayed
//   (display(), run by paintEvent). The viewer-count text goes into mainLabel at once.
// - StreamHealthView: 1 good, 2 slow, anything else "?" in yellow.
// - ViewerCountView: a count, or with showDuration a number of seconds as elapsed time.
// - ShareLinkView: the link as a button title, with a label while there is a link; a link too long
//   for the room is shortened with "…" and the whole of it is the button's tool tip.
// - TitleView: the broadcast's title on one line with the edit link at its right; a title too long
//   for the room is shortened with "…" and the whole of it is the label's tool tip.
// - ConnectingOverlayView, OverlayViewController: outlets only.
// - StreamingKeyOverlayView: why Start cannot start for want of a streaming key, and Try again.
// - ClickthroughImageView and TitleBarView: a press drags the window.
// (The preferences and other utility windows are the kit's UtilityWindow, app/ui/UtilityWindow.h.)
//
// Threads: the main thread.

#include "app/ui/ColoredOverlayView.h"
#include "app/ui/CollapsibleWindow.h"
#include "app/ui/IconButton.h"
#include "app/ui/UtilityWindow.h"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

// Seconds as "mm:ss" below an hour, "hh:mm:ss" from an hour on.
std::string elapsedTimeText(std::int64_t seconds);
// The title bar's viewer-count text: the singular form for exactly one viewer.
std::string viewerCountText(std::int64_t viewers);

// A press and drag on a widget moves its window: the window manager's own move where one takes
// it, else the widget moves the window itself as the pointer goes (no window manager, as on a
// bare X server, or one without the move request: the window would not move at all). It takes
// the widget's mouse events from the moment it is made; the widget owns it.
//
// A drag starts only with the left button held and moved: the window manager is asked at the
// first move with the button still down, never at the press (a click's release, on its way before
// the manager took the pointer, left the window following the pointer with no button held and the
// keyboard taken). Any release ends it.
class WindowDrag : public QObject {
public:
    explicit WindowDrag(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* widget_;
    // The pointer's place from the window's top-left corner, from the press to the release.
    std::optional<QPoint> offset_;
    // The window manager was asked for this press's move (once a press).
    bool askedWindowManager_ = false;
};

// Window levels of the program's windows (kept above normal windows: platform::setFloating).

class TitleBarView : public QWidget {
public:
    enum State : std::uint64_t { Initial = 0, ReadyToBroadcast = 1, ReadyToRecord = 2, Live = 3, Recording = 4 };

    explicit TitleBarView(QWidget* parent = nullptr);

    std::uint64_t state() const { return state_; }
    void setState(std::uint64_t state);
    bool connecting() const { return connecting_; }
    void setConnecting(bool connecting);
    // The ready states say "Not ready to ..." instead: Start cannot start (no streaming key).
    bool notReady() const { return notReady_; }
    void setNotReady(bool notReady);
    // Live or recording with no microphone: the line under the count or the clock says the
    // broadcast is silent, in the warning colour, instead of "Live" or "Recording".
    bool silent() const { return silent_; }
    void setSilent(bool silent);
    // Live or recording while the ingest server takes nothing: the line says so, in the warning
    // colour; it comes before the silent line (nothing reaches anyone at all).
    bool serverStalled() const { return serverStalled_; }
    void setServerStalled(bool stalled);
    std::int64_t viewerCount() const { return viewerCount_; }
    void setViewerCount(std::int64_t viewers);
    std::int64_t duration() const { return duration_; }
    void setDuration(std::int64_t seconds);

    QLabel* iconImageView() const { return iconImageView_; }
    QLabel* mainLabel() const { return mainLabel_; }
    QLabel* subLabel() const { return subLabel_; }

    // Whether a change waits for display, and how many times the view was marked.
    bool needsDisplay() const { return needsDisplay_; }
    int timesMarked() const { return timesMarked_; }
    // Applies the state table (what drawing does first).
    void display();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void markNeedsDisplay();

    std::uint64_t state_ = Initial;
    bool connecting_ = false;
    bool notReady_ = false;
    bool silent_ = false;
    bool serverStalled_ = false;
    std::int64_t viewerCount_ = 0;
    std::int64_t duration_ = 0;
    bool needsDisplay_ = false;
    int timesMarked_ = 0;
    QPointer<QLabel> iconImageView_;
    QPointer<QLabel> mainLabel_;
    QPointer<QLabel> subLabel_;
};

class StreamHealthView : public QWidget {
public:
    explicit StreamHealthView(QWidget* parent = nullptr);

    std::uint64_t value() const { return value_; }
    void setValue(std::uint64_t value);

    QLabel* streamHealthStatusLabel() const { return streamHealthStatusLabel_; }
    QLabel* streamHealthLabel() const { return streamHealthLabel_; }
    // The status label's colour.
    QColor statusColor() const { return statusColor_; }

private:
    std::uint64_t value_ = 0;
    QColor statusColor_;
    QPointer<QLabel> streamHealthStatusLabel_;
    QPointer<QLabel> streamHealthLabel_;
};

class ViewerCountView : public QWidget {
public:
    // The count's line and the caption's under it: the view's height.
    static constexpr int kCountHeight = 26;
    static constexpr int kHeight = kCountHeight + 16;

    explicit ViewerCountView(QWidget* parent = nullptr);

    std::int64_t viewerCount() const { return viewerCount_; }
    void setViewerCount(std::int64_t count);
    const std::string& viewerCountText() const { return viewerCountText_; }
    void setViewerCountText(const std::string& text);
    bool showDuration() const { return showDuration_; }
    void setShowDuration(bool show) { showDuration_ = show; }

    QLabel* viewerCountLabel() const { return viewerCountLabel_; }
    QLabel* viewerCountTextLabel() const { return viewerCountTextLabel_; }

private:
    std::int64_t viewerCount_ = 0;
    std::string viewerCountText_;
    bool showDuration_ = false;
    QPointer<QLabel> viewerCountLabel_;
    QPointer<QLabel> viewerCountTextLabel_;
};

class ShareLinkView : public QWidget {
public:
    explicit ShareLinkView(QWidget* parent = nullptr);

    const std::string& shareLink() const { return shareLink_; }
    void setShareLink(const std::string& link);

    QLabel* labelField() const { return labelField_; }
    TextButton* valueField() const { return valueField_; }
    // The gap between the label and the link (5 with a link, 0 without).
    double trailingConstraint() const { return trailingConstraint_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    std::string shareLink_;
    double trailingConstraint_ = 0.0;
    QPointer<QLabel> labelField_;
    QPointer<TextButton> valueField_;
};

class ConnectingOverlayView : public ColoredOverlayView {
public:
    explicit ConnectingOverlayView(QWidget* parent = nullptr);
    QLabel* mainLabel() const { return mainLabel_; }
    QLabel* subLabel() const { return subLabel_; }

private:
    QPointer<QLabel> mainLabel_;
    QPointer<QLabel> subLabel_;
};

// Over the preview (not over the bars: the Start button stays in reach) while the channel has no
// streaming key because the service could not be reached or refused it: the reason as a title,
// what happens next under it, and a Try again link centred below.
class StreamingKeyOverlayView : public ColoredOverlayView {
public:
    explicit StreamingKeyOverlayView(QWidget* parent = nullptr);
    QLabel* mainLabel() const { return mainLabel_; }
    QLabel* subLabel() const { return subLabel_; }
    TextButton* tryAgainButton() const { return tryAgainButton_; }
    // The texts of a refusal (true) or of a service that did not answer (false).
    bool refused() const { return refused_; }
    void setRefused(bool refused);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    bool refused_ = false;
    QPointer<QLabel> mainLabel_;
    QPointer<QLabel> subLabel_;
    QPointer<TextButton> tryAgainButton_;
};

class TitleView : public QWidget {
public:
    // The edit link's width at the right, and the gap before it.
    static constexpr int kEditWidth = 40;
    static constexpr int kEditGap = 4;

    explicit TitleView(QWidget* parent = nullptr);
    QLabel* titleLabel() const { return titleLabel_; }
    TextButton* editButton() const { return editButton_; }

    // The whole title; the label shows it shortened where the room left of the link is too narrow.
    const QString& title() const { return title_; }
    void setTitle(const QString& title);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layOut();

    QString title_;
    QPointer<QLabel> titleLabel_;
    QPointer<TextButton> editButton_;
};

class ClickthroughImageView : public QLabel {
public:
    explicit ClickthroughImageView(QWidget* parent = nullptr) : QLabel(parent) { new WindowDrag(this); }
    QImage hoverImage;
};

// Starts the window system's move of the widget's window from a press; false where no window
// manager takes the move (then nothing moves).
bool dragWindowFrom(QWidget* widget);
