// CHubscopeDoc: the USB topology of the views, its shared-command channel and the selected node.
#pragma once
#include <functional>
#include <vector>

#include "appkit/application.h"
#include "tray/shared_command_channel.h"
#include "tray/usb_topology.h"

class CHubscopeUpdatable {
 public:
  virtual ~CHubscopeUpdatable() = default;
  virtual void OnInitialUpdate() = 0;
  virtual void OnUpdate() = 0;
};

class CHubscopeDoc : public appkit::Document {
  Q_OBJECT
 public:
  explicit CHubscopeDoc(tray::ReplyClock& clock = tray::realReplyClock());
  ~CHubscopeDoc() override;

  // The channel is opened when the document is made; it stays closed without the library.
  tray::UsbTopology* GetTree() { return &topology_; }
  tray::CSharedCommandChannel& Channel() { return channel_; }

  // Rebuilds the tree; a collection that can't get the host controller count calls the
  // failure handler (the program shows the failure and ends with -1).
  bool CollectTopology();
  void SetCollectFailure(std::function<void()> onFailure) { onFailure_ = std::move(onFailure); }

  void AddView(CHubscopeUpdatable* view) { views_.push_back(view); }
  void RemoveView(CHubscopeUpdatable* view);
  // Updates every view but `sender`.
  void UpdateAllViews(CHubscopeUpdatable* sender);
  // A new document: every view's first update again.
  void OnNewDocument();
  unsigned Collections() const { return collections_; }

 private:
  tray::CSharedCommandChannel channel_;
  tray::UsbTopology topology_{channel_};
  std::vector<CHubscopeUpdatable*> views_;
  std::function<void()> onFailure_;
  unsigned collections_ = 0;
};
