/*
 * Draws a coloured box with a caption and a bevel whose look follows from two settings: the
 * file-system kind picks the face and caption colours, the selection picks bevel and border. The
 * setters store the new state and request a repaint. paintEvent then works inwards through border,
 * bevel, face and caption, handing one shrinking rectangle from step to step.
 */
#include "gui/components/partpanel.h"

#include <QPainter>

#include "gui/components/canvas.h"
#include "platform/forms/vcl.h"

void Frame3D(TCanvas& c, int& left, int& top, int& right, int& bottom, const QColor& topColor,
             const QColor& bottomColor, int width) {
  for (int i = 0; i < width; ++i) {
    // Right and bottom lie just outside the rectangle: a box with edges 0, 0, 10, 10 gets its
    // first ring on pixels 0 to 9, and after two rings the caller's edges are 2, 2, 8, 8.
    const int r = right - 1, b = bottom - 1;
    c.penColor = topColor;
    c.MoveTo(left, b);
    c.LineTo(left, top);
    c.LineTo(r, top);
    c.penColor = bottomColor;
    c.LineTo(r, b);
    c.LineTo(left - 1, b);
    ++left;
    ++top;
    --right;
    --bottom;
  }
}

// These colours must match those of the initial kind fsFree, because SetFSType returns early when
// asked for the kind already set.
TPartPanel::TPartPanel(QWidget* owner) : QFrame(owner), color_(vcl::clGray), fontColor_(vcl::clWhite) {
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(false);
}

void TPartPanel::SetCaption(const QString& caption) {
  caption_ = caption;
  update();
}

void TPartPanel::SetFSType(TFSType t) {
  if (t == fsType_) return;
  fsType_ = t;
  // Reset first, so that the black caption of a former kind such as fsFAT does not survive a
  // change to fsHPFS, which sets only the face colour.
  fontColor_ = vcl::clWhite;
  switch (t) {
    case fsFAT: color_ = vcl::clLime; fontColor_ = vcl::clBlack; break;
    case fsNTFS: color_ = vcl::clFuchsia; fontColor_ = vcl::clBlack; break;
    case fsHPFS: color_ = vcl::clBlue; break;
    case fsFAT32: color_ = vcl::clTeal; break;
    case fsLinux: color_ = vcl::clPurple; break;
    case fsLSwap: color_ = vcl::clMaroon; break;
    case fsExtended: color_ = vcl::clAqua; break;
    case fsFree: color_ = vcl::clGray; break;
    case fsUnformatted: color_ = vcl::clWhite; fontColor_ = vcl::clBlack; break;
    case fsOther: color_ = vcl::clYellow; fontColor_ = vcl::clBlack; break;
    case fsNone: color_ = vcl::clBtnFace; fontColor_ = vcl::clBlack; break;
  }
  repaint();
}

void TPartPanel::SetIsSelected(bool selected) {
  if (selected == isSelected_) return;
  isSelected_ = selected;
  if (selected) {
    // Two bevel rings without a border take the same two pixels a side as one bevel ring plus the
    // border, so the face keeps its size when the selection changes.
    bevelWidth_ = 2;
    bevelOuter_ = TPanelBevel::bvLowered;
    borderStyle_ = TBorderStyle::bsNone;
    // Called only on the change to selected, with the new state already stored but before the
    // repaint.
    if (OnSelect) OnSelect(this);
  } else {
    bevelWidth_ = 1;
    bevelOuter_ = TPanelBevel::bvRaised;
    borderStyle_ = TBorderStyle::bsSingle;
  }
  repaint();
}

void TPartPanel::paintEvent(QPaintEvent*) {
  ++paints_;
  QPainter p(this);
  TCanvas c(&p);
  int l = 0, t = 0, r = width(), b = height();
  if (borderStyle_ == TBorderStyle::bsSingle) {
    // A single border without 3-D look: one ring in the window frame colour.
    Frame3D(c, l, t, r, b, vcl::clWindowFrame, vcl::clWindowFrame, 1);
  }
  if (bevelOuter_ != TPanelBevel::bvNone) {
    const bool raised = bevelOuter_ == TPanelBevel::bvRaised;
    Frame3D(c, l, t, r, b, raised ? vcl::clBtnHighlight : vcl::clBtnShadow,
            raised ? vcl::clBtnShadow : vcl::clBtnHighlight, bevelWidth_);
  }
  c.brushColor = color_;
  c.FillRect(l, t, r, b);
  if (!caption_.isEmpty()) {
    p.setFont(font());
    p.setPen(fontColor_);
    p.drawText(QRect(l, t, r - l, b - t), Qt::AlignCenter, caption_);
  }
}
