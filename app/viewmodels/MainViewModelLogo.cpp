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

void MainViewModel::setupLogoCommands()
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    pipOverlayViewModel_->setSelectLogoCommand(command(Value(), [weakSelf](const Value&) {
        if (auto self = weakSelf.lock()) {
            self->report(self->viewName(), "Choose image button");
            self->chooseLogo();
        }
    }));
    pipOverlayViewModel_->setClearLogoCommand(command(Value(), [weakSelf](const Value&) {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        self->pipOverlayViewModel_->setSelectedLogo(Value());
        if (self->broadcastModel_ && self->broadcastModel_->pipComposer()) {
            self->broadcastModel_->pipComposer()->setLogoImage(nullptr);
        }
        self->report(self->viewName(), "Delete image button");
    }));
}

QFileDialog* MainViewModel::temporaryPanel() const { return temporaryPanel_; }

void MainViewModel::setLogoDialogParent(QWidget* parent)
{
    logoDialogParent_ = parent;
    logoDialogParentGiven_ = true;
    if (parent) {
        std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
        QObject::connect(parent, &QObject::destroyed, [weakSelf, parent] {
            if (auto self = weakSelf.lock(); self && self->logoDialogParent_ == parent) {
                self->logoDialogParent_ = nullptr;
            }
        });
    }
}

void MainViewModel::chooseLogo()
{
    if (temporaryPanel_) {
        temporaryPanel_->deleteLater();
    }
    QWidget* parent = logoDialogParentGiven_ ? logoDialogParent_ : QApplication::activeWindow();
    auto* panel = new QFileDialog(parent);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog matches the patterns without regard to case.
    panel->setNameFilter(QStringLiteral("*.gif *.jpg *.jpeg *.png"));
    panel->setWindowModality(Qt::WindowModal);
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [weakSelf](const QString& file) {
        if (auto self = weakSelf.lock(); self && !file.isEmpty()) {
            self->logoChosen(file.toStdString());
        }
    });
    QObject::connect(panel, &QObject::destroyed, [weakSelf, panel] {
        if (auto self = weakSelf.lock(); self && self->temporaryPanel_ == panel) {
            self->temporaryPanel_ = nullptr;
        }
    });
    temporaryPanel_ = panel;
    panel->open();
}

MainViewModel::DecodedLogo MainViewModel::decodeLogo(const std::string& path)
{
    DecodedLogo decoded;
    const QString file = QString::fromStdString(path);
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
    if (picture.isNull()) {
        return decoded;
    }
    decoded.picture = std::make_shared<QImage>(std::move(picture));
    decoded.fullWidth = turned ? stored.height() : stored.width();
    decoded.fullHeight = turned ? stored.width() : stored.height();
    return decoded;
}

void MainViewModel::logoChosen(const std::string& path)
{
    std::weak_ptr<MainViewModel> weakSelf = sharedFromThis<MainViewModel>();
    HVBackgroundQueue()->async([weakSelf, path] {
        auto decoded = std::make_shared<DecodedLogo>(decodeLogo(path));
        platform::DispatchQueue::main()->async([weakSelf, path, decoded] {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (!decoded->picture) {
                APP_LOG(platform::format("The logo %@ cannot be read", {Value(path)}));
                if (self->logoLoadedHandler_) {
                    self->logoLoadedHandler_(false);
                }
                return;
            }
            self->report(self->viewName(), "Choose image", "load",
                         variables("image_resolution", Value(std::to_string(decoded->fullWidth) + " x " + std::to_string(decoded->fullHeight))));
            if (self->broadcastModel_ && self->broadcastModel_->pipComposer()) {
                self->broadcastModel_->pipComposer()->setLogoImage(platform::Image::withPicture(*decoded->picture));
            }
            self->pipOverlayViewModel_->setSelectedLogo(fileURLWithPath(path));
            if (self->logoLoadedHandler_) {
                self->logoLoadedHandler_(true);
            }
        });
    });
}
