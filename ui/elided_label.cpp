// SPDX-License-Identifier: MIT
#include "ui/elided_label.h"

#include <QPainter>
#include <QStyle>

#include "ui/template_dialog.h"

namespace zelquist {

QSize ElidedLabel::minimumSizeHint() const {
  const QSize hint = QLabel::minimumSizeHint();
  // The minimum width is four ellipsis widths, so a layout may shrink the label well below its
  // text; the height stays QLabel's.
  return {fontMetrics().horizontalAdvance(QString(QChar(0x2026))) * 4, hint.height()};
}

QString ElidedLabel::ShownText() const {
  // Elided to the contents rectangle, so the frame and margins are left out, and both ends of the
  // text stay.
  return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, palette(),
                        isEnabled(), ShownText(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // Recomputed on each resize, since the width decides the elision: the tooltip holds the whole
  // text only when it is cut, else it is cleared.
  setToolTip(ShownText() == text() ? QString() : ToolTipText(text()));
}

}  // namespace zelquist
