/*
 * Holds the topology and its channel for the views. The channel opens at construction and closes
 * at destruction, and views registered with AddView receive the first update and every later one.
 */
#include "HubscopeDoc.h"

#include <algorithm>

CHubscopeDoc::CHubscopeDoc(tray::ReplyClock& clock) : channel_(clock) { channel_.Open(); }

CHubscopeDoc::~CHubscopeDoc() { channel_.Close(); }

bool CHubscopeDoc::CollectTopology() {
  // Counted before the attempt, so failed collections count too.
  ++collections_;
  if (topology_.CollectTopology()) return true;
  if (onFailure_) onFailure_();
  return false;
}

void CHubscopeDoc::RemoveView(CHubscopeUpdatable* view) {
  views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

void CHubscopeDoc::UpdateAllViews(CHubscopeUpdatable* sender) {
  // Iterates over a copy, so a view may add or remove views during its own update.
  for (CHubscopeUpdatable* v : std::vector<CHubscopeUpdatable*>(views_)) {
    if (v != sender) v->OnUpdate();
  }
}

void CHubscopeDoc::OnNewDocument() {
  for (CHubscopeUpdatable* v : std::vector<CHubscopeUpdatable*>(views_)) v->OnInitialUpdate();
}
