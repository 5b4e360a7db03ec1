#include "windows/IconlessMessageBox.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include <algorithm>
#include <vector>

namespace korimo {

void dropEmptyIconColumn(QMessageBox* box) {
  if (!box || box->icon() != QMessageBox::NoIcon || !box->iconPixmap().isNull()) return;
  auto* grid = qobject_cast<QGridLayout*>(box->layout());
  if (!grid) return;

  struct Placed {
    QLayoutItem* item;
    int row, column, rowSpan, columnSpan;
  };
  std::vector<Placed> items;
  for (int i = 0; i < grid->count(); ++i) {
    Placed p{grid->itemAt(i), 0, 0, 0, 0};
    grid->getItemPosition(i, &p.row, &p.column, &p.rowSpan, &p.columnSpan);
    // Without an icon the first column holds only spacers (the indent beside
    // the texts, the gap under a check box). A widget there means the layout
    // has no such column (or this already ran).
    if (p.column == 0 && p.columnSpan == 1 && !p.item->spacerItem()) return;
    items.push_back(p);
  }

  // Everything moves one column to the left; the indent goes, the gap under
  // the check box keeps its height and loses its width.
  while (grid->count() > 0) grid->takeAt(0);
  for (const Placed& p : items) {
    if (p.column == 0 && p.columnSpan == 1) {
      QSpacerItem* spacer = p.item->spacerItem();
      if (p.rowSpan > 1) {
        delete spacer;
        continue;
      }
      spacer->changeSize(0, spacer->sizeHint().height(), QSizePolicy::Fixed, QSizePolicy::Fixed);
      grid->addItem(spacer, p.row, 0, 1, 1);
      continue;
    }
    const int column = p.column == 0 ? 0 : p.column - 1;
    const int span = p.column == 0 ? std::max(1, p.columnSpan - 1) : p.columnSpan;
    grid->addItem(p.item, p.row, column, p.rowSpan, span, p.item->alignment());
  }
  grid->invalidate();
}

}  // namespace korimo
