// The two panes of the main window: CHubscopeView, the USB topology as a fully expanded tree,
// and CHubscopeListView, the registry values of the node selected in it.
#pragma once
#include <QWidget>
#include <cstddef>

#include "HubscopeDoc.h"

class QTreeWidget;
class QTreeWidgetItem;
namespace tray {
class CTraceLog;
struct UsbTreeNode;
}  // namespace tray

class CHubscopeView : public QWidget, public CHubscopeUpdatable {
  Q_OBJECT
 public:
  // `document` may be null (the update then only leaves a trace line).
  CHubscopeView(CHubscopeDoc* document, tray::CTraceLog& trace, QWidget* parent = nullptr);
  ~CHubscopeView() override;

  void OnInitialUpdate() override { OnUpdate(); }
  void OnUpdate() override;
  QTreeWidget* Tree() const { return tree_; }
  unsigned Updates() const { return updates_; }

 private:
  void Insert(QTreeWidgetItem* parentItem, const tray::UsbTreeNode& node, std::size_t places);
  void OnSelChanged(QTreeWidgetItem* item);

  CHubscopeDoc* document_;
  tray::CTraceLog& trace_;
  QTreeWidget* tree_;
  unsigned updates_ = 0;
  bool rebuilding_ = false;
};

class CHubscopeListView : public QWidget, public CHubscopeUpdatable {
  Q_OBJECT
 public:
  CHubscopeListView(CHubscopeDoc* document, const appkit::ResourceScript& resources,
                    QWidget* parent = nullptr);
  ~CHubscopeListView() override;

  void OnInitialUpdate() override { OnUpdate(); }
  void OnUpdate() override;
  QTreeWidget* List() const { return list_; }

 private:
  CHubscopeDoc* document_;
  QTreeWidget* list_;
};
