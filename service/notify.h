// Telling the service manager how bootvard is doing, through the datagram
// protocol of $NOTIFY_SOCKET (sd_notify(3)): ready once its queues are bound
// and its store is read, reloading around a SIGHUP, stopping at a stop.
// Without NOTIFY_SOCKET nothing is sent.
#pragma once

#include <string>

namespace bvd {

class Notifier {
  public:
    // Takes NOTIFY_SOCKET from the environment and removes it there, so that
    // no child of the service speaks for it.
    Notifier();
    ~Notifier();
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;

    bool wanted() const { return !address_.empty(); }
    // READY=1, with a status line.
    void ready(const std::string &status);
    // RELOADING=1 with the monotonic time, as the manager expects it.
    void reloading();
    void stopping();

  private:
    // One datagram; false when it could not be sent (the service goes on).
    bool send(const std::string &text);

    std::string address_;  // a path, or "@name" for the abstract namespace
    int fd_ = -1;
};

}  // namespace bvd
