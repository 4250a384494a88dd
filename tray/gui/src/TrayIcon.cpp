/*
 * Connects the program's icon in the notification area to its owner window. DesktopArea adapts
 * QSystemTrayIcon to NotificationArea: it creates the icon on the first Add and passes activations
 * on as mouse messages through onMouse. CTrayIcon keeps one Record and chooses Add, Modify or
 * Delete from hasIcon_. It resends clicks to the owner as the callback WindowMessageEvent, which
 * its own event filter then catches together with TaskbarCreated. HubscopeIcon draws the icons
 * rather than loading them.
 */
#include "TrayIcon.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include "WindowMessage.h"
#include "appkit/application.h"
#include "appkit/message_window.h"

namespace {

class DesktopArea final : public NotificationArea {
 public:
  bool Available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  // Delete with no icon still succeeds. A Modify before any Add fails, which leaves CTrayIcon's
  // hasIcon_ false, so its next call adds.
  bool Notify(Operation op, const Record& r) override {
    if (op == Operation::Delete) {
      icon_.reset();
      return true;
    }
    if (!icon_) {
      if (op == Operation::Modify) return false;
      icon_ = std::make_unique<QSystemTrayIcon>();
      // The id is captured once, when the icon is created; activation reasons other than
      // double-click and context are dropped.
      QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                       [this, id = r.id](QSystemTrayIcon::ActivationReason why) {
                         if (!onMouse) return;
                         if (why == QSystemTrayIcon::DoubleClick) onMouse(id, WM_LBUTTONDBLCLK);
                         if (why == QSystemTrayIcon::Context) onMouse(id, WM_RBUTTONUP);
                       });
    }
    if (r.hasIcon) icon_->setIcon(r.icon);
    if (r.hasTip) icon_->setToolTip(QString::fromLatin1(r.tip.c_str()));
    icon_->show();
    return true;
  }

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace

std::unique_ptr<NotificationArea> DesktopNotificationArea() {
  return std::make_unique<DesktopArea>();
}

QIcon HubscopeIcon(int id) {
  // Drawn rather than loaded: a plug's trident on a blue tile (the small one a shade lighter).
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(id == 130 ? QColor(0x2f, 0x6f, 0xc0) : QColor(0x1c, 0x4a, 0x8c));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(16, 27), QPointF(16, 7));
  p.drawLine(QPointF(16, 22), QPointF(9, 15));
  p.drawLine(QPointF(9, 15), QPointF(9, 12));
  p.drawLine(QPointF(16, 19), QPointF(23, 13));
  p.setBrush(Qt::white);
  p.setPen(Qt::NoPen);
  QPainterPath head;
  head.moveTo(16, 4);
  head.lineTo(19.5, 9);
  head.lineTo(12.5, 9);
  head.closeSubpath();
  p.drawPath(head);
  p.drawEllipse(QPointF(9, 11), 2.3, 2.3);
  p.drawRect(QRectF(21.5, 10, 4, 4));
  p.drawEllipse(QPointF(16, 27), 2.6, 2.6);
  return QIcon(pixmap);
}

CTrayIcon::CTrayIcon(const appkit::ResourceScript& resources, NotificationArea& area,
                     QObject* parent)
    : QObject(parent),
      resources_(resources),
      area_(area),
      taskbarCreated_(appkit::registerMessage("TaskbarCreated")) {
  // Nothing happens without an owner or a callback message. The event is sent synchronously, so
  // the owner's filters, this object's included, handle it before the lambda returns.
  area_.onMouse = [this](uint32_t id, uint32_t mouse) {
    // The shell's click reaches the owner window as its callback message.
    if (!owner_ || !record_.hasMessage) return;
    WindowMessageEvent message(record_.callbackMessage, id, mouse);
    QCoreApplication::sendEvent(owner_, &message);
  };
}

CTrayIcon::~CTrayIcon() {
  // Cleared first so the area cannot call into this object while the icon is deleted.
  area_.onMouse = nullptr;
  SetIcon(0u);
  delete menu_;
}

void CTrayIcon::SetNotificationWnd(appkit::Frame* owner, uint32_t callbackMessage) {
  if (owner_) owner_->removeEventFilter(this);
  if (ownerTop_) ownerTop_->removeEventFilter(this);
  owner_ = owner;
  record_.callbackMessage = callbackMessage;
  if (!owner) return;
  Watch(owner);
  if (QWidget* top = owner->window(); top && top != owner) {
    ownerTop_ = top;
    Watch(top);
  }
}

void CTrayIcon::Watch(QObject* window) { window->installEventFilter(this); }

bool CTrayIcon::SetIcon(uint32_t id) {
  if (id == 0) return SetIcon(nullptr, nullptr);
  record_.id = id;
  // The tip is the string of the same id, cut to 63 characters: a 70-character string keeps its
  // first 63.
  const std::string tip = resources_.string(static_cast<int>(id)).substr(0, 63);
  const QIcon icon = HubscopeIcon(static_cast<int>(id));
  return SetIcon(&icon, tip.c_str());
}

bool CTrayIcon::SetIcon(const QIcon* icon, const char* tip) {
  NotificationArea::Operation op;
  if (icon) {
    op = hasIcon_ ? NotificationArea::Operation::Modify : NotificationArea::Operation::Add;
    icon_ = *icon;
    record_.hasIcon = true;
    record_.icon = *icon;
  } else {
    if (!hasIcon_) return true;
    op = NotificationArea::Operation::Delete;
    record_.hasIcon = false;
  }
  if (tip) record_.tip = std::string(tip).substr(0, 63);
  record_.hasTip = !record_.tip.empty();
  record_.hasMessage = record_.callbackMessage != 0 && owner_;
  const bool ok = area_.Notify(op, record_);
  // hasIcon_ is true only after a successful Add or Modify; a Delete clears it whether or not it
  // succeeded.
  hasIcon_ = ok && op != NotificationArea::Operation::Delete;
  return ok;
}

intptr_t CTrayIcon::OnTrayNotification(uintptr_t id, intptr_t mouse) {
  // Only this icon's right-button-up and double-click are handled; anything else returns 0.
  if (id != record_.id || (mouse != WM_RBUTTONUP && mouse != WM_LBUTTONDBLCLK)) return 0;
  const auto& popup = resources_.menu(130);
  if (popup.empty() || popup.front().items.empty()) return 0;
  // The first item of the first popup in menu 130 is the default: it is bold in the menu and runs
  // directly on a double-click.
  const int first = popup.front().items.front().command;
  if (mouse == WM_RBUTTONUP) {
    // A menu still open is replaced. WA_DeleteOnClose lets a closed menu delete itself, and menu_,
    // a QPointer, then reads null.
    delete menu_;
    menu_ = new QMenu;
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    for (const appkit::MenuItem& item : popup.front().items) {
      if (item.separator) {
        menu_->addSeparator();
        continue;
      }
      QAction* a = menu_->addAction(QString::fromLatin1(item.text.c_str()));
      const int command = item.command;
      // A guarded copy, so a command chosen after the frame is gone does nothing.
      QPointer<appkit::Frame> owner = owner_;
      connect(a, &QAction::triggered, this, [owner, command] {
        if (owner) owner->runCommand(command);
      });
      if (command == first) menu_->setDefaultAction(a);  // shown in bold
    }
    if (owner_) owner_->activateWindow();
    menu_->popup(QCursor::pos());
  } else if (owner_) {
    owner_->runCommand(first);
  }
  return 1;
}

intptr_t CTrayIcon::OnTaskBarCreated() {
  // The new notification area has no icon of ours yet: add it again.
  hasIcon_ = false;
  const QIcon icon = icon_;
  SetIcon(&icon, nullptr);
  return 0;
}

bool CTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == WindowMessageEvent::eventType()) {
    auto* m = static_cast<WindowMessageEvent*>(event);
    // The callback message counts only when it comes from the owner itself; TaskbarCreated counts
    // from either watched window, and only while the icon shows.
    if (watched == owner_ && record_.callbackMessage != 0 &&
        m->message == record_.callbackMessage) {
      OnTrayNotification(m->wParam, m->lParam);
    } else if (m->message == taskbarCreated_ && hasIcon_) {
      OnTaskBarCreated();
    }
  }
  return false;  // the window's own handling follows in every case
}
