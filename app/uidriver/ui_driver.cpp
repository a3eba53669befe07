#include "app/uidriver/ui_driver.h"

#include "GRVCollectionView/GRVCollectionView.h"
#include "GRVCollectionView/GRVCollectionViewCell.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace ui_driver {
namespace {

// A request line longer than this is no request of ours: the client is dropped.
constexpr qsizetype kMaxRequestBytes = 64 * 1024;

ElementQuery& elementQuery()
{
    static ElementQuery query;
    return query;
}

std::map<QString, Command>& programCommands()
{
    static std::map<QString, Command> commands;
    return commands;
}

QJsonObject failure(const QString& error) { return {{"ok", false}, {"error", error}}; }

QJsonObject rectObject(const QRect& rect)
{
    return {{"x", rect.x()}, {"y", rect.y()}, {"width", rect.width()}, {"height", rect.height()}};
}

QJsonObject geometryOf(const QWidget* widget) { return rectObject(QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())); }

// ---- what a user sees ------------------------------------------------------------------------

// A widget's name in a judgement: its object name, else its class.
QString nameOf(const QWidget* widget)
{
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : widget->objectName();
}

// Whether `cover` (with what it holds) draws anything at its own point `at`: drawn alone, onto
// nothing. A container whose children lie elsewhere, or an empty label, hides nothing there.
bool drawsAt(const QWidget* cover, const QPoint& at)
{
    QImage drawn(1, 1, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    const_cast<QWidget*>(cover)->render(&drawn, QPoint(), QRegion(at.x(), at.y(), 1, 1), QWidget::DrawChildren);
    return qAlpha(drawn.pixel(0, 0)) != 0;
}

xcb_connection_t* xConnection()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

template <typename Reply> using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

// Whether the X server stacks window `a` above window `b` (the root's children are in stacking
// order, bottom first; under a window manager each window lies in a frame that is one of them);
// nothing where the program is not on X11 or a window has no X window.
std::optional<bool> xStacksAbove(const QWidget* a, const QWidget* b)
{
    xcb_connection_t* c = xConnection();
    if (!c || !a->internalWinId() || !b->internalWinId())
        return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The root's child that holds the window: the window itself, or its frame.
    auto topOf = [&](xcb_window_t w) -> xcb_window_t {
        for (int depth = 0; w != XCB_WINDOW_NONE && depth < 16; ++depth) {
            XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
            if (!tree)
                return XCB_WINDOW_NONE;
            if (tree->parent == root)
                return w;
            w = tree->parent;
        }
        return XCB_WINDOW_NONE;
    };
    const xcb_window_t topA = topOf(xcb_window_t(a->internalWinId()));
    const xcb_window_t topB = topOf(xcb_window_t(b->internalWinId()));
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
    if (!tree || topA == XCB_WINDOW_NONE || topB == XCB_WINDOW_NONE)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const xcb_window_t* end = children + xcb_query_tree_children_length(tree.get());
    const auto placeA = std::find(children, end, topA);
    const auto placeB = std::find(children, end, topB);
    if (placeA == end || placeB == end)
        return std::nullopt;
    return placeA > placeB;
}

// Whether the program's window `a` lies above its window `b`: as the X server stacks them, or,
// off X11, when `a` is a pop-up or is (through its parents) transient for `b`.
bool windowAbove(const QWidget* a, const QWidget* b)
{
    if (const std::optional<bool> above = xStacksAbove(a, b))
        return *above;
    if (a->windowType() == Qt::Popup)
        return true;
    for (const QWidget* parent = a->parentWidget(); parent; parent = parent->parentWidget())
        if (parent->window() == b)
            return true;
    return false;
}

// What the user sees of a widget, judged at its centre, where a click on it goes (the clients
// click there): Qt shows it (it and its ancestors are shown), and at its centre
// - no ancestor cuts it off: the centre lies inside every ancestor and the window (a screen
//   scrolled in a smaller window, a cell scrolled out of its view);
// - nothing of its window is drawn over it: no widget beside it or beside an ancestor that is
//   painted later (a screen presented over the main screen, a stacked widget's other page, an
//   overlay raised above it) draws anything there, itself or with what it holds (a transparent
//   container whose children lie elsewhere hides nothing);
// - no other window of the program lies over it there: shown, not minimised, stacked above its
//   window, taking the pointer there (a click-through window such as the overlay's banner lets
//   clicks through to what lies beneath, and a translucent window hides only where it draws), and
//   not a tool tip (it goes as the pointer moves).
// A window itself is in sight whenever Qt shows it.
struct Sight {
    bool qtVisible = false;
    QString coveredBy; // why a widget Qt shows is out of sight; empty when it is in sight
    bool inSight() const { return qtVisible && coveredBy.isEmpty(); }
};

Sight sightOf(const QWidget* widget)
{
    Sight sight;
    sight.qtVisible = widget->isVisible();
    const QWidget* window = widget->window();
    if (!sight.qtVisible || widget == window)
        return sight;
    const QPoint centre = widget->mapTo(window, QPoint(widget->width() / 2, widget->height() / 2));
    for (const QWidget* w = widget; w != window; w = w->parentWidget()) {
        const QWidget* parent = w->parentWidget();
        const QPoint inParent = parent->mapFrom(window, centre);
        if (!parent->rect().contains(inParent)) {
            sight.coveredBy = "outside " + nameOf(parent);
            return sight;
        }
        // Children are painted in their order: those after this one lie over it.
        const QObjectList& siblings = parent->children();
        for (qsizetype i = siblings.indexOf(const_cast<QWidget*>(w)) + 1; i < siblings.size(); ++i) {
            auto* over = qobject_cast<const QWidget*>(siblings.at(i));
            if (!over || over->isWindow() || over->isHidden() || !over->geometry().contains(inParent))
                continue;
            if (drawsAt(over, over->mapFromParent(inParent))) {
                sight.coveredBy = "under " + nameOf(over);
                return sight;
            }
        }
    }
    const QPoint global = window->mapToGlobal(centre);
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == window || !other->isWindow() || !other->isVisible() || other->isMinimized() ||
            other->windowType() == Qt::ToolTip || other->windowType() == Qt::Desktop ||
            other->windowFlags().testFlag(Qt::WindowTransparentForInput) || !other->frameGeometry().contains(global))
            continue;
        const QPoint inOther = other->mapFromGlobal(global);
        if (other->testAttribute(Qt::WA_TranslucentBackground) && other->rect().contains(inOther) && !drawsAt(other, inOther))
            continue;
        if (windowAbove(other, window)) {
            sight.coveredBy = "under window " + nameOf(other);
            return sight;
        }
    }
    return sight;
}

bool inSight(const QWidget* widget) { return sightOf(widget).inSight(); }

QJsonValue textOf(const QWidget* widget)
{
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* line = qobject_cast<const QLineEdit*>(widget))
        return line->text();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget))
        return plain->toPlainText();
    if (auto* rich = qobject_cast<const QTextEdit*>(widget))
        return rich->toPlainText();
    if (auto* combo = qobject_cast<const QComboBox*>(widget))
        return combo->currentText();
    const QVariant property = widget->property("text");
    if (property.canConvert<QString>())
        return property.toString();
    return QJsonValue::Null;
}

QJsonObject widgetObject(const QWidget* widget)
{
    const QWidget* window = widget->window();
    QJsonObject object{{"name", widget->objectName()},
                       {"class", QString::fromLatin1(widget->metaObject()->className())},
                       {"window", window ? window->objectName() : QString()},
                       {"geometry", geometryOf(widget)},
                       {"text", textOf(widget)},
                       {"enabled", widget->isEnabled()},
                       {"focused", widget->hasFocus()}};
    const Sight sight = sightOf(widget);
    object.insert("visible", sight.inSight());
    object.insert("qtVisible", sight.qtVisible);
    object.insert("covered", !sight.coveredBy.isEmpty());
    object.insert("coveredBy", sight.coveredBy);
    if (auto* label = qobject_cast<const QLabel*>(widget))
        object.insert("textWhole", labelText(*label).whole());
    else if (auto* button = qobject_cast<const QPushButton*>(widget))
        object.insert("textWhole", pushButtonText(*button).whole());
    return object;
}

// The name of the shown content of a window: its first shown direct child with a name.
QString contentName(const QWidget* window)
{
    for (QObject* child : window->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && !widget->isWindow() && widget->isVisible() && !widget->objectName().isEmpty())
            return widget->objectName();
    }
    return {};
}

QJsonObject windowObject(const QWidget* window)
{
    QJsonObject object = widgetObject(window);
    object["title"] = window->windowTitle();
    object["screen"] = window->screen() ? window->screen()->name() : QString();
    object["content"] = contentName(window);
    // As the program has it (Qt takes a window for inactive 0.4 s after the focus left it).
    object["active"] = window->isActiveWindow();
    object["minimised"] = window->isMinimized();
    return object;
}

std::vector<QWidget*> shownWindows()
{
    std::vector<QWidget*> windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isWindow() && widget->isVisible())
            windows.push_back(widget);
    return windows;
}

// Every widget with this name, shown ones first.
std::vector<QWidget*> widgetsNamed(const QString& name)
{
    std::vector<QWidget*> shown, hidden;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QList<QWidget*> found = top->findChildren<QWidget*>(name);
        if (top->objectName() == name)
            found.prepend(top);
        for (QWidget* widget : found)
            (inSight(widget) ? shown : hidden).push_back(widget);
    }
    shown.insert(shown.end(), hidden.begin(), hidden.end());
    return shown;
}

QWidget* windowNamed(const QString& name)
{
    if (name.isEmpty()) {
        if (QWidget* active = QApplication::activeWindow())
            return active;
        const auto windows = shownWindows();
        return windows.empty() ? nullptr : windows.front();
    }
    for (QWidget* widget : widgetsNamed(name))
        if (widget->isWindow())
            return widget;
    return nullptr;
}

QJsonObject cellsOf(const QString& name)
{
    GRVCollectionView* view = nullptr;
    for (QWidget* widget : widgetsNamed(name))
        if ((view = qobject_cast<GRVCollectionView*>(widget)))
            break;
    if (!view)
        return failure("no collection view named " + name);
    QJsonArray cells;
    std::int64_t count = 0;
    for (std::int64_t section = 0; section < view->numberOfSections(); ++section)
        count += view->numberOfItemsInSection(section);
    for (const GRVIndexPath& path : view->allIndexPaths()) {
        GRVCollectionViewCell* cell = view->cellForItemAtIndexPath(path);
        if (!cell)
            continue;
        QJsonArray texts;
        for (QLabel* label : cell->findChildren<QLabel*>())
            if (label->isVisible())
                texts.append(label->text());
        cells.append(QJsonObject{{"section", qint64(path.section)}, {"item", qint64(path.item)}, {"name", cell->objectName()},
                                 {"geometry", geometryOf(cell)}, {"texts", texts}, {"visible", inSight(cell)}});
    }
    return {{"ok", true}, {"count", qint64(count)}, {"cells", cells}};
}

QJsonObject openPopup()
{
    QWidget* popup = QApplication::activePopupWidget();
    if (!popup)
        return {{"ok", true}, {"popup", QJsonValue::Null}};
    QJsonArray items;
    if (auto* menu = qobject_cast<QMenu*>(popup)) {
        for (QAction* action : menu->actions()) {
            if (action->isSeparator() || !action->isVisible())
                continue;
            QRect rect = menu->actionGeometry(action);
            rect.moveTopLeft(menu->mapToGlobal(rect.topLeft()));
            items.append(QJsonObject{{"text", action->text()}, {"geometry", rectObject(rect)}, {"enabled", action->isEnabled()},
                                     {"checked", action->isChecked()}});
        }
    } else if (auto* list = popup->findChild<QAbstractItemView*>()) {
        QAbstractItemModel* model = list->model();
        for (int row = 0; model && row < model->rowCount(list->rootIndex()); ++row) {
            const QModelIndex index = model->index(row, 0, list->rootIndex());
            QRect rect = list->visualRect(index);
            rect.moveTopLeft(list->viewport()->mapToGlobal(rect.topLeft()));
            items.append(QJsonObject{{"text", index.data().toString()}, {"geometry", rectObject(rect)},
                                     {"enabled", bool(model->flags(index) & Qt::ItemIsEnabled)},
                                     {"checked", list->selectionModel() && list->selectionModel()->isSelected(index)}});
        }
    }
    return {{"ok", true},
            {"popup", QJsonObject{{"class", QString::fromLatin1(popup->metaObject()->className())},
                                  {"geometry", geometryOf(popup)}, {"items", items}}}};
}

QJsonObject screenshotOf(const QString& name)
{
    QWidget* window = windowNamed(name);
    if (!window)
        return failure(name.isEmpty() ? QStringLiteral("no window is shown") : "no window named " + name);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!window->grab().save(&buffer, "PNG"))
        return failure("the window could not be drawn");
    return {{"ok", true}, {"window", window->objectName()}, {"png", QString::fromLatin1(png.toBase64())}};
}

class Server {
public:
    ~Server()
    {
        clients_.clear();
        listener_.reset();
        if (fd_ >= 0)
            ::close(fd_);
        // A program that took the path over since (the updater after the broadcaster, the new
        // version after the updater) keeps its socket.
        struct stat current {};
        const QByteArray local = path_.toLocal8Bit();
        if (!path_.isEmpty() && ::lstat(local.constData(), &current) == 0 && current.st_ino == inode_ && current.st_dev == device_)
            ::unlink(local.constData());
    }

    bool listen(const QString& path)
    {
        const QByteArray local = path.toLocal8Bit();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, local.constData(), std::size_t(local.size()));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        struct stat existing {};
        // A socket of the user's goes: one left by a run that was killed, or the one of the program
        // that handed over to this one (it leaves ours alone when it ends). Anything else stays
        // and refuses.
        if (::lstat(local.constData(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
                errno = EEXIST;
                return false;
            }
            ::unlink(local.constData());
        }
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        path_ = path;
        struct stat made {};
        if (::lstat(local.constData(), &made) != 0)
            return false;
        inode_ = made.st_ino;
        device_ = made.st_dev;
        // Connections wait until listen(), by which time only the user may write to the socket.
        if (::chmod(local.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd_, 8) != 0)
            return false;
        listener_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(listener_.get(), &QSocketNotifier::activated, [this] { accept(); });
        return true;
    }

private:
    struct Client {
        int fd = -1;
        std::unique_ptr<QSocketNotifier> reader, writer;
        QByteArray input, output;
        bool waiting = false; // an answer comes later (a script query); requests behind it wait
        ~Client()
        {
            reader.reset();
            writer.reset();
            if (fd >= 0)
                ::close(fd);
        }
    };

    void accept()
    {
        for (;;) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ucred peer{};
            socklen_t length = sizeof(peer);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            const quint64 id = ++lastId_;
            auto client = std::make_unique<Client>();
            client->fd = fd;
            client->reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            client->writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            client->writer->setEnabled(false);
            QObject::connect(client->reader.get(), &QSocketNotifier::activated, [this, id] { read(id); });
            QObject::connect(client->writer.get(), &QSocketNotifier::activated, [this, id] { flush(id); });
            clients_[id] = std::move(client);
        }
    }

    Client* client(quint64 id)
    {
        auto found = clients_.find(id);
        return found == clients_.end() ? nullptr : found->second.get();
    }

    void drop(quint64 id) { clients_.erase(id); }

    void read(quint64 id)
    {
        Client* c = client(id);
        if (!c)
            return;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(c->fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                c->input.append(buffer, qsizetype(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop(id);
                return;
            }
            if (errno != EINTR)
                break;
        }
        if (c->input.size() > kMaxRequestBytes && !c->input.contains('\n')) {
            drop(id);
            return;
        }
        serve(id);
    }

    // Answers the complete request lines in order; one whose answer comes later holds the rest.
    void serve(quint64 id)
    {
        for (;;) {
            Client* c = client(id);
            if (!c || c->waiting)
                return;
            const qsizetype end = c->input.indexOf('\n');
            if (end < 0)
                return;
            const QByteArray line = c->input.left(end).trimmed();
            c->input.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(line, &error);
            if (!document.isObject()) {
                answer(id, failure("a request is one JSON object per line"));
                continue;
            }
            handle(id, document.object());
        }
    }

    void handle(quint64 id, const QJsonObject& request)
    {
        const QString command = request.value("cmd").toString();
        if (command == "pid") {
            answer(id, {{"ok", true}, {"pid", qint64(::getpid())}});
        } else if (command == "windows") {
            QJsonArray windows;
            for (QWidget* window : shownWindows())
                windows.append(windowObject(window));
            answer(id, {{"ok", true}, {"windows", windows}});
        } else if (command == "widget") {
            const auto found = widgetsNamed(request.value("name").toString());
            if (found.empty())
                answer(id, failure("no widget named " + request.value("name").toString()));
            else
                answer(id, {{"ok", true},
                            {"widget", found.front()->isWindow() ? windowObject(found.front()) : widgetObject(found.front())}});
        } else if (command == "widgets") {
            QJsonArray widgets;
            const QString windowName = request.value("window").toString();
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (!windowName.isEmpty() && top->objectName() != windowName)
                    continue;
                for (QWidget* widget : top->findChildren<QWidget*>())
                    if (!widget->objectName().isEmpty() && !widget->objectName().startsWith("qt_"))
                        widgets.append(widgetObject(widget));
            }
            answer(id, {{"ok", true}, {"widgets", widgets}});
        } else if (command == "cells") {
            answer(id, cellsOf(request.value("name").toString()));
        } else if (command == "popup") {
            answer(id, openPopup());
        } else if (command == "screenshot") {
            answer(id, screenshotOf(request.value("window").toString()));
        } else if (command == "element") {
            element(id, request.value("id").toString());
        } else if (auto found = programCommands().find(command); found != programCommands().end()) {
            programCommand(id, found->second, request);
        } else {
            answer(id, failure("unknown command " + command));
        }
    }

    void element(quint64 id, const QString& elementId)
    {
        if (!elementQuery()) {
            answer(id, failure("this program has no web views"));
            return;
        }
        // The first shown web view the query accepts answers.
        for (QWidget* top : shownWindows()) {
            for (QWidget* widget : top->findChildren<QWidget*>()) {
                if (!widget->isVisible())
                    continue;
                Client* c = client(id);
                if (!c)
                    return;
                c->waiting = true;
                auto done = [this, id](const QJsonObject* element) {
                    Client* waiting = client(id);
                    if (!waiting)
                        return;
                    waiting->waiting = false;
                    answer(id, {{"ok", true}, {"element", element ? QJsonValue(*element) : QJsonValue(QJsonValue::Null)}});
                    serve(id);
                };
                if (elementQuery()(widget, elementId, done))
                    return;
                c->waiting = false;
            }
        }
        answer(id, failure("no web page is shown"));
    }

    // The program's command answers when it will; the connection's later requests wait for it.
    void programCommand(quint64 id, const Command& command, const QJsonObject& request)
    {
        Client* c = client(id);
        if (!c)
            return;
        c->waiting = true;
        std::weak_ptr<bool> alive = alive_;
        auto answered = std::make_shared<bool>(false);
        command(request, [this, id, alive, answered](const QJsonObject& reply) {
            if (alive.expired() || *answered)
                return; // the driver has stopped, or this was answered already
            *answered = true;
            Client* waiting = client(id);
            if (!waiting)
                return;
            waiting->waiting = false;
            answer(id, reply);
            serve(id);
        });
    }

    void answer(quint64 id, const QJsonObject& reply)
    {
        Client* c = client(id);
        if (!c)
            return;
        c->output.append(QJsonDocument(reply).toJson(QJsonDocument::Compact));
        c->output.append('\n');
        flush(id);
    }

    void flush(quint64 id)
    {
        Client* c = client(id);
        if (!c)
            return;
        while (!c->output.isEmpty()) {
            const ssize_t n = ::send(c->fd, c->output.constData(), std::size_t(c->output.size()), MSG_NOSIGNAL);
            if (n > 0) {
                c->output.remove(0, qsizetype(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            drop(id);
            return;
        }
        c->writer->setEnabled(!c->output.isEmpty());
    }

    int fd_ = -1;
    QString path_;
    ino_t inode_ = 0;
    dev_t device_ = 0;
    std::unique_ptr<QSocketNotifier> listener_;
    std::map<quint64, std::unique_ptr<Client>> clients_;
    quint64 lastId_ = 0;
    // Gone with the server: an answer that comes after it changes nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::unique_ptr<Server>& server()
{
    static std::unique_ptr<Server> instance;
    return instance;
}

} // namespace

LabelText labelText(const QLabel& label)
{
    LabelText laid;
    laid.plain = label.text();
    const int margin = label.margin();
    laid.room = label.contentsRect().adjusted(margin, margin, -margin, -margin);
    if (laid.plain.isEmpty())
        return laid;
    if (label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(laid.plain))) {
        QTextDocument document;
        document.setDocumentMargin(0);
        document.setDefaultFont(label.font());
        document.setHtml(laid.plain);
        if (label.wordWrap())
            document.setTextWidth(laid.room.width());
        laid.plain = document.toPlainText();
        laid.rect = QStyle::alignedRect(label.layoutDirection(), label.alignment(), document.size().toSize(), laid.room);
    } else {
        const int flags = int(label.alignment()) | (label.wordWrap() ? int(Qt::TextWordWrap) : 0);
        laid.rect = QFontMetrics(label.font()).boundingRect(laid.room, flags, laid.plain);
    }
    return laid;
}

LabelText pushButtonText(const QPushButton& button)
{
    LabelText laid;
    laid.plain = button.text();
    QStyleOptionButton option;
    option.initFrom(&button);
    option.features = QStyleOptionButton::None;
    if (button.isFlat())
        option.features |= QStyleOptionButton::Flat;
    if (button.menu())
        option.features |= QStyleOptionButton::HasMenu;
    if (button.isDefault())
        option.features |= QStyleOptionButton::DefaultButton;
    if (button.autoDefault())
        option.features |= QStyleOptionButton::AutoDefaultButton;
    option.text = button.text();
    option.icon = button.icon();
    option.iconSize = button.iconSize();
    // The style's own room for the label: a style sheet's padding and border come off here.
    laid.room = button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button);
    if (laid.plain.isEmpty())
        return laid;
    // The icon goes left of the title, four pixels apart; a menu's arrow takes the right.
    if (!option.icon.isNull())
        laid.room.setLeft(laid.room.left() + option.iconSize.width() + 4);
    if (button.menu())
        laid.room.setRight(laid.room.right() - button.style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, &button));
    laid.plain.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    laid.rect = QFontMetrics(button.font()).boundingRect(laid.room, Qt::AlignCenter | Qt::TextSingleLine, laid.plain);
    return laid;
}

QString refusalForSocketPath(const QString& path)
{
    if (path.isEmpty() || !path.startsWith('/'))
        return QStringLiteral("the socket path must be absolute");
    const QByteArray local = path.toLocal8Bit();
    if (std::size_t(local.size()) >= sizeof(sockaddr_un{}.sun_path))
        return QStringLiteral("the socket path is too long");
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash == 0 ? QByteArray("/") : path.left(slash).toLocal8Bit();
    struct stat status {};
    if (::lstat(folder.constData(), &status) != 0)
        return QStringLiteral("its folder does not exist");
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("its folder is not a folder");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("its folder belongs to another user");
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others may write to its folder");
    return {};
}

bool startIfRequested()
{
    if (server())
        return true;
    const char* value = std::getenv(kSocketVariable);
    if (!value || !*value)
        return false;
    const QString path = QString::fromLocal8Bit(value);
    const QString refusal = refusalForSocketPath(path);
    if (!refusal.isEmpty()) {
        std::fprintf(stderr, "UI driver refused (%s): %s\n", qPrintable(refusal), value);
        return false;
    }
    auto instance = std::make_unique<Server>();
    if (!instance->listen(path)) {
        std::fprintf(stderr, "UI driver refused (the socket could not be made: %s): %s\n", std::strerror(errno), value);
        return false;
    }
    server() = std::move(instance);
    std::fprintf(stderr, "UI driver on at %s\n", value);
    return true;
}

void stop() { server().reset(); }

void setElementQuery(ElementQuery query) { elementQuery() = std::move(query); }

void addCommand(const QString& name, Command command)
{
    if (command)
        programCommands()[name] = std::move(command);
    else
        programCommands().erase(name);
}

} // namespace ui_driver
