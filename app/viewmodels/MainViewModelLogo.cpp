// The picture-in-picture logo: chosen in a window-modal file dialog, decoded on the shared
// background queue (EXIF orientation applied, read scaled past the reader's limit), then handed to
// the composer on the main thread; and taken away again.

#include "app/viewmodels/MainViewModel.h"
#include "app/viewmodels/MainViewModelHelpers.h"

#include "HVFramework/HVFoundation/Dispatcher.h"
#include "app/model/AppLog.h"
#include "app/viewmodels/OverlayViewModels.h"
#include "platform/coreimage/image.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/format.h"

#include <QApplication>
#include <QFileDialog>
#include <QImageIOHandler>
#include <QImageReader>

using platform::Value;
using viewmodels::variables;

// Both commands capture the view model only weakly, through whileAlive. Clearing empties the
// overlay's selected logo first and then the composer's image; without a broadcast model or
// composer only the overlay is cleared, and the report is sent either way.
void MainViewModel::setupLogoCommands()
{
    const auto weakSelf = weakFromThis<MainViewModel>();
    pipOverlayViewModel_->setSelectLogoCommand(
        command(Value(), platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
                    self.report(self.viewName(), "Choose image button");
                    self.chooseLogo();
                })));
    pipOverlayViewModel_->setClearLogoCommand(
        command(Value(), platform::whileAlive(weakSelf, [](MainViewModel& self, const Value&) {
                    self.pipOverlayViewModel_->setSelectedLogo(Value());
                    if (self.broadcastModel_ && self.broadcastModel_->pipComposer()) {
                        self.broadcastModel_->pipComposer()->setLogoImage(nullptr);
                    }
                    self.report(self.viewName(), "Delete image button");
                })));
}

QFileDialog* MainViewModel::temporaryPanel() const { return temporaryPanel_; }

void MainViewModel::setLogoDialogParent(QWidget* parent)
{
    logoDialogParent_ = parent;
    // This is set even for a null parent, so a null given here means a dialog with no parent
    // rather than the active window.
    logoDialogParentGiven_ = true;
    if (parent) {
        QObject::connect(parent, &QObject::destroyed,
                         platform::whileAlive(weakFromThis<MainViewModel>(), [parent](MainViewModel& self, QObject*) {
                             // The pointer is cleared only while it is still this parent, so a
                             // newer parent given later is not lost when an older one is
                             // destroyed.
                             if (self.logoDialogParent_ == parent) {
                                 self.logoDialogParent_ = nullptr;
                             }
                         }));
    }
}

void MainViewModel::chooseLogo()
{
    if (temporaryPanel_) {
        // deleteLater leaves the deletion to the event loop. The old panel's destroyed handler
        // then finds temporaryPanel_ already pointing at the new panel and leaves it.
        temporaryPanel_->deleteLater();
    }
    QWidget* parent = logoDialogParentGiven_ ? logoDialogParent_ : QApplication::activeWindow();
    auto* panel = new QFileDialog(parent);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog matches the patterns without regard to case.
    panel->setNameFilter(QStringLiteral("*.gif *.jpg *.jpeg *.png"));
    // The panel is window-modal and shown with open(), which returns at once; the choice comes
    // back later through fileSelected.
    panel->setWindowModality(Qt::WindowModal);
    const auto weakSelf = weakFromThis<MainViewModel>();
    QObject::connect(panel, &QFileDialog::fileSelected, panel,
                     platform::whileAlive(weakSelf, [](MainViewModel& self, const QString& file) {
                         if (!file.isEmpty()) {
                             self.logoChosen(file.toStdString());
                         }
                     }));
    QObject::connect(panel, &QObject::destroyed, platform::whileAlive(weakSelf, [panel](MainViewModel& self, QObject*) {
                         if (self.temporaryPanel_ == panel) {
                             self.temporaryPanel_ = nullptr;
                         }
                     }));
    temporaryPanel_ = panel;
    panel->open();
}

MainViewModel::DecodedLogo MainViewModel::decodeLogo(const std::string& path)
{
    DecodedLogo decoded;
    const QString file = QString::fromStdString(path);
    // size() is taken as the stored size, so fullWidth and fullHeight swap it below when the
    // orientation includes a quarter turn.
    QImageReader reader(file);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    QImage picture;
    if (!reader.read(&picture)) {
        picture = QImage();
        // Past the reader's allocation limit: the same file read scaled to fit, as the composer
        // scales the logo down to its rectangle anyway.
        if (stored.isValid() && (stored.width() > kLargestLogoSide || stored.height() > kLargestLogoSide)) {
            QImageReader scaled(file);
            scaled.setAutoTransform(true);
            scaled.setScaledSize(stored.scaled(kLargestLogoSide, kLargestLogoSide, Qt::KeepAspectRatio));
            if (!scaled.read(&picture)) {
                picture = QImage();
            }
        }
    }
    // A null picture leaves the result empty, which logoDecoded treats as unreadable.
    if (picture.isNull()) {
        return decoded;
    }
    decoded.picture = std::make_shared<QImage>(std::move(picture));
    // The full size comes from the file, not the picture, so a scaled read still reports the
    // original resolution: a 4000 x 3000 file turned a quarter reports 3000 x 4000.
    decoded.fullWidth = turned ? stored.height() : stored.width();
    decoded.fullHeight = turned ? stored.width() : stored.height();
    return decoded;
}

void MainViewModel::logoChosen(const std::string& path)
{
    // Decoding runs on the background queue. The result goes back to the main queue held in a
    // shared_ptr, so the block copies a pointer rather than the image.
    HVBackgroundQueue()->async([weakSelf = weakFromThis<MainViewModel>(), path] {
        auto decoded = std::make_shared<DecodedLogo>(decodeLogo(path));
        platform::DispatchQueue::main()->async(
            platform::whileAlive(weakSelf, [path, decoded](MainViewModel& self) { self.logoDecoded(path, *decoded); }));
    });
}

void MainViewModel::logoDecoded(const std::string& path, const DecodedLogo& decoded)
{
    // On failure the overlay and composer keep the logo they had; only the log and the handler
    // hear of it.
    if (!decoded.picture) {
        APP_LOG(platform::format("The logo %@ cannot be read", {Value(path)}));
        if (logoLoadedHandler_) {
            logoLoadedHandler_(false);
        }
        return;
    }
    report(viewName(), "Choose image", "load",
           variables("image_resolution",
                     Value(std::to_string(decoded.fullWidth) + " x " + std::to_string(decoded.fullHeight))));
    // The composer takes the image before the overlay shows the file, and the handler is told
    // last. Without a broadcast model or composer only the overlay changes.
    if (broadcastModel_ && broadcastModel_->pipComposer()) {
        broadcastModel_->pipComposer()->setLogoImage(platform::Image::withPicture(*decoded.picture));
    }
    pipOverlayViewModel_->setSelectedLogo(fileURLWithPath(path));
    if (logoLoadedHandler_) {
        logoLoadedHandler_(true);
    }
}
