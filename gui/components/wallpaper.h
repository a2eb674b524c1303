// A panel that paints a bitmap over its whole area, tiled or once in the
// middle, inside an optional bevel, and holds child controls.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

#include "gui/components/partpanel.h"  // TPanelBevel

enum class TWallPaperDisplay { diTile, diCenter };

class TWallPaper : public QWidget {
  Q_OBJECT
 public:
  explicit TWallPaper(QWidget* owner = nullptr);

  TPanelBevel Bevel() const { return bevel_; }
  void SetBevel(TPanelBevel b);
  int BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(int w);
  TWallPaperDisplay Display() const { return display_; }
  void SetDisplay(TWallPaperDisplay d);
  // The picture is copied, not shared.
  const QPixmap& Bitmap() const { return bitmap_; }
  void SetBitmap(const QPixmap& p);
  QColor Color() const { return color_; }
  void SetColor(const QColor& c);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  TPanelBevel bevel_ = TPanelBevel::bvNone;
  int bevelWidth_ = 1;
  TWallPaperDisplay display_ = TWallPaperDisplay::diTile;
  QPixmap bitmap_;
  QColor color_;
};
