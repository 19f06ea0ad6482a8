// SPDX-License-Identifier: MIT
// A one-line label that never widens its window: when its text does not
// fit, the middle gives way to an ellipsis on the screen (a path's start and
// the words after it stay), and the whole text is its tooltip. text() and
// the accessible name stay whole.
#pragma once

#include <QLabel>

namespace zelquist {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;
  // The text as drawn at the present width.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace zelquist
