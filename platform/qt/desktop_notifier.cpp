/*
 * Turns deliveries into desktop notifications over a bus connection of the object's own, without
 * waiting for replies. Deliver counts a line and calls SendDue, which holds it back until the
 * capabilities are known and the last call is old enough; then SendNow sends one Notify for all
 * that was counted. The delivery, the timer and the capability reply all lead to SendDue, so
 * whichever comes last sets off the call. Replies and signals keep `openId_` at the notification
 * to replace, and both need a running Qt event loop.
 */
#include "platform/qt/desktop_notifier.h"

#include <cstdlib>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "platform/qt/window_texts.h"

namespace platform::window {
namespace {

constexpr char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kBodyMarkup[] = "body-markup";
constexpr char kDefaultAction[] = "default";
constexpr char kDesktopEntryHint[] = "desktop-entry";
constexpr char kUrgencyHint[] = "urgency";
// An unsigned char, so that Qt sends the hint as a D-Bus byte; an int would go out as a 32-bit
// integer.
constexpr unsigned char kNormalUrgency = 1;
constexpr int kServerDecidesTimeout = -1;

// Each notifier has a bus connection of its own, named apart.
int connectionsMade = 0;

// toHtmlEscaped also turns '"' into &quot;, which is put back here. A literal &quot; in the text
// has become &amp;quot; by then and is not touched.
QString Escaped(const QString& text) {
  return text.toHtmlEscaped().replace(QLatin1String("&quot;"), QLatin1String("\""));
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::function<void()> onClicked)
    : busName_(QStringLiteral("tavrin-notifier-%1").arg(++connectionsMade)),
      bus_(busName_),
      onClicked_(std::move(onClicked)) {
  due_.setSingleShot(true);
  connect(&due_, &QTimer::timeout, this, &DesktopNotifier::SendDue);
  const char* address = std::getenv(kBusVariable);
  // Without an address, libdbus would start a bus of its own: none is.
  if (address == nullptr || address[0] == '\0') return;
  bus_ = QDBusConnection::connectToBus(QString::fromLocal8Bit(address), busName_);
  connected_ = bus_.isConnected();
  if (!connected_) return;
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
               SLOT(ActionInvoked(uint, QString)));
  bus_.connect(QString(), kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(NotificationClosed(uint, uint)));
  AskCapabilities();
}

DesktopNotifier::~DesktopNotifier() {
  if (connected_) QDBusConnection::disconnectFromBus(busName_);
}

void DesktopNotifier::AskCapabilities() {
  const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                           QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QStringList> reply = *w;
    // No service, or an error: nothing is known to read markup.
    bodyMarkup_ = reply.isValid() && reply.value().contains(QLatin1String(kBodyMarkup));
    // Set after an error too, or deliveries would be counted and not sent.
    capabilitiesKnown_ = true;
    SendDue();
  });
}

void DesktopNotifier::Deliver(const QString& line) {
  if (!connected_) return;
  ++counted_;
  lastLine_ = line;
  SendDue();
}

// Sends what is counted once the last call is NOTIFY_INTERVAL_MS old, else
// waits for that moment.
void DesktopNotifier::SendDue() {
  if (counted_ == 0 || !capabilitiesKnown_) return;
  if (lastCall_.isValid() && lastCall_.elapsed() < NOTIFY_INTERVAL_MS) {
    // With the last call 2000 ms old, the timer runs for 3000 ms. A running timer is not
    // restarted, so later deliveries do not push the moment back.
    if (!due_.isActive()) {
      due_.start(static_cast<int>(NOTIFY_INTERVAL_MS - lastCall_.elapsed()));
    }
    return;
  }
  SendNow();
}

void DesktopNotifier::SendNow() {
  const QString body = counted_ == 1 ? (bodyMarkup_ ? Escaped(lastLine_) : lastLine_)
                                     : WindowText(TEXT_NOTIFY_COUNT, QString::number(counted_));
  // Cleared before the reply comes, so the deliveries of a failed call are not sent again.
  counted_ = 0;
  lastCall_.start();
  QVariantMap hints;
  hints.insert(kDesktopEntryHint, WindowText(TEXT_APPLICATION_ID));
  hints.insert(kUrgencyHint, QVariant::fromValue(kNormalUrgency));
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // The order and types of these arguments form the call's D-Bus signature. An `openId_` of 0 asks
  // for a new notification.
  call << WindowText(TEXT_PROGRAM_NAME) << openId_ << WindowText(TEXT_APPLICATION_ID)
       << WindowText(TEXT_NOTIFY_SUMMARY) << body
       << QStringList{QLatin1String(kDefaultAction), WindowText(TEXT_TRAY_SHOW)} << hints
       << kServerDecidesTimeout;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<uint> reply = *w;
    openId_ = reply.isValid() ? reply.value() : 0;
  });
}

void DesktopNotifier::ActionInvoked(uint id, const QString& action) {
  // The id test passes over signals about other notifications; 0 means none is open.
  if (id != 0 && id == openId_ && action == QLatin1String(kDefaultAction) && onClicked_) {
    onClicked_();
  }
}

void DesktopNotifier::NotificationClosed(uint id, uint) {
  if (id == openId_) openId_ = 0;
}

}  // namespace platform::window
