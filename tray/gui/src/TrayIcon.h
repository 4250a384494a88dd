// CTrayIcon: the program's icon in the desktop's notification area, with its tip, its menu on a
// right click and its double-click. The icon's mouse messages reach the owner window as its
// callback message; CTrayIcon watches the owner (and the owner's top-level parent, when that is
// another window) through a Qt event filter, and answers the callback message and the registered
// "TaskbarCreated" message there, before the window's own handling.
#pragma once
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QSystemTrayIcon;

namespace appkit {
class Frame;
class ResourceScript;
}  // namespace appkit

// The shell's side: adds, changes and deletes the icon, and reports its mouse messages.
class NotificationArea {
 public:
  enum class Operation { Add, Modify, Delete };
  struct Record {
    uint32_t id = 0;
    uint32_t callbackMessage = 0;
    bool hasMessage = false, hasIcon = false, hasTip = false;
    QIcon icon;
    std::string tip;  // at most 63 characters
  };
  virtual ~NotificationArea() = default;
  virtual bool Available() const = 0;
  virtual bool Notify(Operation operation, const Record& record) = 0;
  // Set by the icon: the mouse message (WM_RBUTTONUP, WM_LBUTTONDBLCLK) of icon `id`.
  std::function<void(uint32_t id, uint32_t mouseMessage)> onMouse;
};

// The desktop's notification area through QSystemTrayIcon.
std::unique_ptr<NotificationArea> DesktopNotificationArea();

class CTrayIcon : public QObject {
  Q_OBJECT
 public:
  CTrayIcon(const appkit::ResourceScript& resources, NotificationArea& area,
            QObject* parent = nullptr);
  ~CTrayIcon() override;  // deletes the icon

  void SetNotificationWnd(appkit::Frame* owner, uint32_t callbackMessage);
  // A non-zero id loads the tip (string of that id) and the icon; 0 deletes the icon.
  bool SetIcon(uint32_t id);
  bool SetIcon(const QIcon* icon, const char* tip);
  bool Showing() const { return hasIcon_; }
  const std::string& Tip() const { return record_.tip; }

  // The callback message's handler: id and mouse message; 1 when handled.
  intptr_t OnTrayNotification(uintptr_t id, intptr_t mouseMessage);
  // The desktop's notification area came back: the icon is added to it again.
  intptr_t OnTaskBarCreated();

  QMenu* ContextMenu() const { return menu_; }  // the icon menu while it shows

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Watch(QObject* window);

  const appkit::ResourceScript& resources_;
  NotificationArea& area_;
  NotificationArea::Record record_;
  QPointer<appkit::Frame> owner_;
  QPointer<QObject> ownerTop_;
  bool hasIcon_ = false;
  QIcon icon_;
  QPointer<QMenu> menu_;
  uint32_t taskbarCreated_ = 0;
};

// The icon of the program (128) and of the notification area (130).
QIcon HubscopeIcon(int id);
