/*
 * Builds the File Information dialog from dialog template 132. A five-column report list takes the
 * place and size of control 1000, and the template's button 2 is hidden. The headers come from
 * strings 131 to 135. Each file path the tray lists for the NT 4 platform flags gets one row when
 * QueryFileInfo can read it, and is left out otherwise.
 */
#include "FileInfoDlg.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include "platform/machine_root.h"
#include "tray/file_info.h"

CFileInfoDlg::CFileInfoDlg(const appkit::ResourceScript& resources, QWidget* parent)
    : appkit::TemplateDialog(resources.dialog(132), parent), list_(new QTreeWidget(this)) {
  const appkit::DialogTemplate& d = resources.dialog(132);
  if (const appkit::ControlTemplate* c = d.control(1000)) {
    // Template units are turned into pixels with the dialog's own units, so the list covers
    // exactly the area the template gives control 1000.
    list_->setGeometry(appkit::toPixels(c->x, c->y, c->cx, c->cy, controls().units()));
  }
  if (auto* cancel = controls().as<QPushButton>(2)) cancel->hide();
  // Report view: selection always shown, headers that can't be clicked.
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setColumnCount(5);
  QStringList headers;
  for (int id = 131; id <= 135; ++id) headers << QString::fromLatin1(resources.string(id).c_str());
  list_->setHeaderLabels(headers);
  list_->header()->setSectionsClickable(false);
  list_->header()->setStretchLastSection(false);
  list_->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  list_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  // The version column is sized to its header text plus 25 pixels and is never refitted; fit sizes
  // only the other columns to their contents.
  list_->setColumnWidth(1, QFontMetrics(list_->font()).horizontalAdvance(headers[1]) + 25);
  auto fit = [this] {
    for (int column : {0, 2, 3, 4}) list_->resizeColumnToContents(column);
  };
  // Fitted once here for the headers alone, and again after the rows are in.
  fit();

  const uint8_t flags = tray::PlatformFlagsFor(tray::kPlatformNT, 4, 0, 0);
  for (const std::string& path : tray::FileInfoPaths(flags, platform::systemDirectory())) {
    tray::FileInfo info;
    if (!tray::QueryFileInfo(path, &info)) continue;
    // Keeps the part after the last backslash; when there is none, npos + 1 wraps to 0 and the
    // whole path is kept.
    const std::string name = path.substr(path.find_last_of('\\') + 1);
    auto* row = new QTreeWidgetItem(
        list_, {QString::fromLatin1(name.c_str()), QString::fromLatin1(info.version.c_str()),
                QString::fromLatin1(info.size.c_str()), QString::fromLatin1(info.date.c_str()),
                QString::fromLatin1(info.description.c_str())});
    row->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    row->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  }
  fit();
}
