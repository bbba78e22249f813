// Implementation of a broadcast notifier: the event is a change watch on the settings
// file that holds the watched records; any process's save of that file signals it.
#pragma once

#include "ipc/notifierimpl.h"

#include <QString>

#include <cstdint>
#include <memory>

class KFileChangeWatch;

namespace KIC {

class BroadcastNotifierImpl : public NotifierImpl
{
public:
    // `filePath`: the watched file; its folder is created when missing. Invalid when the
    // watch cannot be set up.
    BroadcastNotifierImpl(const QString& filePath, Callback callback, ErrorCallback errorCallback);
    ~BroadcastNotifierImpl() override;

    // On a wait thread: re-arms by draining the watch. Events of other files of the
    // folder (lock files, temporary files of a save) keep watching without a callback.
    // A failed re-arm reports error 1 and stops watching.
    bool onSignalled() override;

    int key() const;               // the inotify watch of the folder, -1 when none
    std::uint32_t filter() const;  // the inotify event mask

private:
    std::unique_ptr<KFileChangeWatch> m_watch;
};

}  // namespace KIC
