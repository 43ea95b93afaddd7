// New-mail notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), for the window back
// end.
//
// Deliver(line) is called on each delivery with the log's "Message from:
// ... to: ..." line. Calls are never waited for: every D-Bus call is
// asynchronous and its reply handled when it comes, so a slow, missing or
// failing service never delays the server. No bus is connected (none is
// started) when DBUS_SESSION_BUS_ADDRESS is unset or empty; the notifier then
// does nothing.
//
// Rate: at most one Notify call per NOTIFY_INTERVAL_MS. A delivery within
// that time of the last call is counted, and when the time is up one call
// covers every delivery counted: its body is the line when it covers one,
// "N new messages" when it covers N. Each call replaces the notification the
// previous one opened (by its id) while that one is open, so the desktop
// shows one notification of the program at a time.
//
// Text: the service's capabilities are asked for once (GetCapabilities);
// until the answer has come, deliveries are counted, not sent. Where the
// service reads markup in the body ("body-markup"), & < > are escaped, since
// a client writes the line's addresses.
//
// Clicking the notification (ActionInvoked with "default") runs the
// callback given at construction (the window back end shows its window).
#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

namespace platform::window {

constexpr int NOTIFY_INTERVAL_MS = 5000;

class DesktopNotifier final : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifier(std::function<void()> onClicked);
  ~DesktopNotifier() override;

  // False when no session bus is set (nothing is ever sent then).
  bool Connected() const { return connected_; }
  void Deliver(const QString& line);

 private slots:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  void AskCapabilities();
  void SendDue();
  void SendNow();

  QString busName_;
  QDBusConnection bus_;
  bool connected_ = false;
  bool capabilitiesKnown_ = false;
  bool bodyMarkup_ = false;
  int counted_ = 0;         // deliveries not yet in a Notify call
  QString lastLine_;        // the latest of them
  uint openId_ = 0;         // the notification our last call opened, 0 when none
  QElapsedTimer lastCall_;  // invalid before the first call
  QTimer due_;
  std::function<void()> onClicked_;
};

}  // namespace platform::window
