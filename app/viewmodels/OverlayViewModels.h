#pragma once
// The view models of the three overlay bars over the main screen's preview. Presenting one makes
// the main screen show its bar; the bar's controls run the commands held here. They have no
// behaviour of their own: the main view model makes them and fills their commands.
//
//     auto pip = PIPOverlayViewModel::create();
//     pip->setSelectCameraCommand(command);   // observers of "selectCameraCommand" hear it
//
// Key-value observable: every property below, under its own name. Accessors take a private lock,
// so a read from another thread sees a whole value.
//
// Threads: written on the main thread.

#include "HVFramework/Ordano/ICommand.h"
#include "app/ui/ViewModel.h"

#include <memory>
#include <mutex>

// The bar over the preview tab: opens the selector of the active source.
class PreviewOverlayViewModel : public ViewModel {
    PLATFORM_OBJECT(PreviewOverlayViewModel, ViewModel)
public:
    static std::shared_ptr<PreviewOverlayViewModel> create() { return platform::makeObject<PreviewOverlayViewModel>(); }
    static void declareClass(platform::ClassDeclaration<PreviewOverlayViewModel>& d);

    ICommandRef selectSourceCommand() const;
    void setSelectSourceCommand(ICommandRef command);

private:
    PreviewOverlayViewModel() = default;
    mutable std::mutex lock_;
    ICommandRef selectSourceCommand_;
};

// The picture-in-picture bar: camera, screen and logo.
class PIPOverlayViewModel : public ViewModel {
    PLATFORM_OBJECT(PIPOverlayViewModel, ViewModel)
public:
    static std::shared_ptr<PIPOverlayViewModel> create() { return platform::makeObject<PIPOverlayViewModel>(); }
    static void declareClass(platform::ClassDeclaration<PIPOverlayViewModel>& d);

    ICommandRef selectCameraCommand() const;
    void setSelectCameraCommand(ICommandRef command);
    ICommandRef selectScreenCommand() const;
    void setSelectScreenCommand(ICommandRef command);
    ICommandRef selectLogoCommand() const;
    void setSelectLogoCommand(ICommandRef command);
    ICommandRef clearLogoCommand() const;
    void setClearLogoCommand(ICommandRef command);
    // The chosen logo as a file URL text ("file:///home/me/logo.png"); nil when there is none.
    platform::Value selectedLogo() const;
    void setSelectedLogo(platform::Value fileURL);

private:
    PIPOverlayViewModel() = default;
    mutable std::mutex lock_;
    ICommandRef selectCameraCommand_;
    ICommandRef selectScreenCommand_;
    ICommandRef selectLogoCommand_;
    ICommandRef clearLogoCommand_;
    platform::Value selectedLogo_;
};

// The bar over the info tab. Only its presence matters: the screen takes the title-edit command
// from the main view model.
class InfoOverlayViewModel : public ViewModel {
    PLATFORM_OBJECT(InfoOverlayViewModel, ViewModel)
public:
    static std::shared_ptr<InfoOverlayViewModel> create() { return platform::makeObject<InfoOverlayViewModel>(); }

private:
    InfoOverlayViewModel() = default;
};

// The file URL text of a local path ("/a b.png" -> "file:///a%20b.png"), and the last path
// component a URL text shows ("file:///a%20b.png" -> "a b.png"; "" for nil).
platform::Value fileURLWithPath(const std::string& path);
std::string lastPathComponentOfURL(const platform::Value& url);
