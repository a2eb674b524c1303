/*
 * Fills a widget with a tiled or centred picture inside an optional bevel, or with a plain colour
 * when no picture can be shown. The setters store a value and schedule a repaint, and paintEvent
 * builds the whole image from the stored fields. The picture is composed on an off-screen pixmap
 * as large as the area inside the bevel, copied into place, and the bevel is drawn last.
 */
#include "gui/components/wallpaper.h"

#include <QPainter>

#include "platform/forms/vcl.h"

TWallPaper::TWallPaper(QWidget* owner) : QWidget(owner), color_(vcl::clWindow) {
  // Paints every pixel itself; children are laid on top.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(123, 123);
}

void TWallPaper::SetBevel(TPanelBevel b) {
  if (b == bevel_) return;
  bevel_ = b;
  update();
}

void TWallPaper::SetBevelWidth(int w) {
  if (w == bevelWidth_) return;
  bevelWidth_ = w;
  update();
}

void TWallPaper::SetDisplay(TWallPaperDisplay d) {
  if (d == display_) return;
  display_ = d;
  update();
}

void TWallPaper::SetBitmap(const QPixmap& p) {
  bitmap_ = p.copy();
  update();
}

void TWallPaper::SetColor(const QColor& c) {
  color_ = c;
  update();
}

void TWallPaper::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  update();
}

void TWallPaper::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width(), h = height();
  const int b = bevel_ != TPanelBevel::bvNone ? bevelWidth_ : 0;
  // A bevel that leaves no inner area, such as width 5 on a widget 10 pixels wide, also takes the
  // plain-colour branch. The picture's size must be positive because the tile loops step by it.
  if (!bitmap_.isNull() && bitmap_.width() > 0 && bitmap_.height() > 0 && w - 2 * b > 0 && h - 2 * b > 0) {
    QPixmap work(w - 2 * b, h - 2 * b);
    {
      QPainter wp(&work);
      if (display_ == TWallPaperDisplay::diCenter) {
        wp.fillRect(work.rect(), color_);
        // A picture larger than the area gets a negative offset and is cropped evenly: 140 pixels
        // in 100 start at -20.
        wp.drawPixmap((work.width() - bitmap_.width()) / 2, (work.height() - bitmap_.height()) / 2, bitmap_);
      } else {
        work.fill(color_);
        // Tiling starts at the inner corner. The bounds are the full widget size, and whatever
        // passes the edge of the work pixmap is clipped.
        for (int x = 0; x < w; x += bitmap_.width())
          for (int y = 0; y < h; y += bitmap_.height()) wp.drawPixmap(x, y, bitmap_);
      }
    }
    p.drawPixmap(b, b, work);
  } else {
    // No picture: the control's colour, so that an opaque control shows no
    // stale pixels.
    p.fillRect(rect(), color_);
  }
  if (bevel_ != TPanelBevel::bvNone) {
    const QColor topLeft = bevel_ == TPanelBevel::bvRaised ? vcl::clBtnHighlight : vcl::clBtnShadow;
    const QColor bottomRight = bevel_ == TPanelBevel::bvRaised ? vcl::clBtnShadow : vcl::clBtnHighlight;
    // Stopping at half the width or height keeps opposite sides from crossing on a small widget.
    for (int i = 0; i < bevelWidth_ && i < w / 2 && i < h / 2; ++i) {
      p.setPen(topLeft);
      p.drawLine(i, i, w - 1 - i, i);
      p.drawLine(i, i, i, h - 1 - i);
      p.setPen(bottomRight);
      p.drawLine(w - 1 - i, i, w - 1 - i, h - 1 - i);
      p.drawLine(i, h - 1 - i, w - 1 - i, h - 1 - i);
    }
  }
}
