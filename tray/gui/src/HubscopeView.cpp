#include "HubscopeView.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/registry.h"
#include "tray/trace_log.h"
#include "tray/usb_log.h"

namespace reg = platform::registry;
using tray::UsbTreeNode;

Q_DECLARE_METATYPE(const UsbTreeNode*)

namespace {

QTreeWidget* Fill(QWidget* pane) {
  auto* layout = new QVBoxLayout(pane);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* control = new QTreeWidget(pane);
  // Plain Latin names and values: glyphs by their advances, as the system's controls draw them,
  // without running the shaper for every row of every paint (most of a refresh's cost otherwise).
  QFont font = control->font();
  font.setStyleStrategy(QFont::PreferNoShaping);
  control->setFont(font);
  layout->addWidget(control);
  return control;
}

const UsbTreeNode* NodeOf(const QTreeWidgetItem* item) {
  return item ? item->data(0, Qt::UserRole).value<const UsbTreeNode*>() : nullptr;
}

}  // namespace

CHubscopeView::CHubscopeView(CHubscopeDoc* document, tray::CTraceLog& trace, QWidget* parent)
    : QWidget(parent), document_(document), trace_(trace), tree_(Fill(this)) {
  // Buttons, lines, lines at the root; the selection shows without focus too.
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setItemsExpandable(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The inactive selection takes the active colours. A palette, not a style sheet: a style
  // sheet routes every item's size and paint through its rule matching.
  QPalette colours = tree_->palette();
  for (const auto role : {QPalette::Highlight, QPalette::HighlightedText}) {
    colours.setColor(QPalette::Inactive, role, colours.color(QPalette::Active, role));
  }
  tree_->setPalette(colours);
  tree_->setUniformRowHeights(true);  // text rows of one font: no size asked per item
  connect(tree_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* now, QTreeWidgetItem*) {
            if (!rebuilding_) OnSelChanged(now);
          });
  if (document_) document_->AddView(this);
}

CHubscopeView::~CHubscopeView() {
  if (document_) document_->RemoveView(this);
}

void CHubscopeView::OnUpdate() {
  if (!document_) {
    trace_.Trace("CHubscopeView::OnUpdate -- ERROR GetDocument() returned NULL...\n");
    return;
  }
  tray::UsbTopology* topology = document_->GetTree();
  if (!topology) {
    trace_.Trace("CHubscopeView::OnUpdate -- ERROR GetTree() returned NULL...\n");
    return;
  }
  ++updates_;
  // The items point into the tree that the collection replaces: they go without a word to
  // the selection handler, which would read the old nodes.
  rebuilding_ = true;
  const bool collected = document_->CollectTopology();
  tree_->setUpdatesEnabled(false);
  tree_->clear();
  if (collected) {
    // Built apart from the control and handed over whole: one insertion, not one per node.
    QTreeWidgetItem top;
    Insert(&top, topology->Root(), topology->Root().ChildCount());
    tree_->addTopLevelItems(top.takeChildren());
    tree_->expandAll();
  }
  tree_->setUpdatesEnabled(true);
  rebuilding_ = false;
  trace_.Trace("CHubscopeView::OnUpdate -- %d top-level items\n", tree_->topLevelItemCount());
  QTreeWidgetItem* first = tree_->topLevelItem(0);
  if (first) tree_->setCurrentItem(first);
  OnSelChanged(first);
}

void CHubscopeView::Insert(QTreeWidgetItem* parentItem, const UsbTreeNode& node,
                           std::size_t places) {
  for (std::size_t i = 0; i < places && i < node.children.size(); ++i) {
    const UsbTreeNode* child = node.children[i].get();
    if (!child) continue;
    auto* item = new QTreeWidgetItem(parentItem);
    item->setText(0, QString::fromLatin1(child->displayText.c_str()));
    item->setData(0, Qt::UserRole, QVariant::fromValue<const UsbTreeNode*>(child));
    if (child->info.type == hubwire::kNodeHub || child->info.type == hubwire::kNodeComposite) {
      Insert(item, *child, child->ChildCount());
    } else if (child->kind == tray::kHostController) {
      Insert(item, *child, 1);  // a host controller shows its root hub only
    }
  }
}

void CHubscopeView::OnSelChanged(QTreeWidgetItem* item) {
  if (!document_) return;
  document_->GetTree()->SelectNode(const_cast<UsbTreeNode*>(NodeOf(item)));
  document_->UpdateAllViews(this);
}

CHubscopeListView::CHubscopeListView(CHubscopeDoc* document,
                                     const appkit::ResourceScript& resources, QWidget* parent)
    : QWidget(parent), document_(document), list_(Fill(this)) {
  // Report view; headers that can't be clicked.
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setColumnCount(2);
  list_->setHeaderLabels({QString::fromLatin1(resources.string(61229).c_str()),
                          QString::fromLatin1(resources.string(61230).c_str())});
  list_->header()->setSectionsClickable(false);
  list_->header()->setStretchLastSection(false);
  list_->setColumnWidth(0, 125);
  list_->setColumnWidth(1, 300);
  if (document_) document_->AddView(this);
}

CHubscopeListView::~CHubscopeListView() {
  if (document_) document_->RemoveView(this);
}

void CHubscopeListView::OnUpdate() {
  list_->clear();
  if (!document_) return;
  const UsbTreeNode* node = document_->GetTree()->SelectedNode();
  if (!node || node->registryPath.empty()) return;
  std::string pciId, type;
  reg::Key key;
  if (reg::Key::open(reg::Root::LocalMachine, node->registryPath, &key) == 0) {
    std::string name;
    reg::Value value;
    for (uint32_t i = 0; key.enumValue(i, &name, &value) == 0; ++i) {
      const std::optional<std::string> text = tray::FormatValueText(value);
      if (!text) continue;  // not shown; its index still counts
      const bool isText = value.type == reg::kString || value.type == reg::kExpandString ||
                          value.type == reg::kMultiString;
      if (isText && node->kind == tray::kHostController) {
        if (name.rfind("PciID", 0) == 0) pciId = *text;
        if (name == "Type") type = *text;
      }
      auto* row = new QTreeWidgetItem(
          {QString::fromLatin1(name.c_str()), QString::fromLatin1(text->c_str())});
      list_->insertTopLevelItem(std::min<int>(static_cast<int>(i), list_->topLevelItemCount()),
                                row);
    }
  }
  if (node->kind != tray::kHostController) return;
  char model[260];
  uint32_t size = sizeof model;
  if (tray::LookupControllerModel(pciId, type, model, &size)) {
    list_->insertTopLevelItem(
        0, new QTreeWidgetItem({QStringLiteral("Model"), QString::fromLatin1(model)}));
  }
}
