// The picture components: a bitmap drawn with one colour left transparent, a
// bitmap repeated over an area, a button of three bitmaps, and an edit that
// takes only a floating-point number.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <QPixmap>
#include <QWidget>

class QPainter;

class TTransparentImage : public QWidget {
  Q_OBJECT
 public:
  explicit TTransparentImage(QWidget* owner = nullptr);
  const QPixmap& Picture() const { return picture_; }
  void SetPicture(const QPixmap& p);
  QColor TransparentColor() const { return transparent_; }
  void SetTransparentColor(const QColor& c);
  // Draws the picture at (x, y), the control's width and height of it, on
  // any surface: the transparent colour leaves what is there.
  void Draw(QPainter& target, int x, int y) const;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QPixmap picture_;
  QColor transparent_;
};

class TTileImage : public QWidget {
  Q_OBJECT
 public:
  explicit TTileImage(QWidget* owner = nullptr);
  const QPixmap& Bitmap() const { return bitmap_; }
  void SetBitmap(const QPixmap& p);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool v);
  bool Center() const { return center_; }
  void SetCenter(bool v);
  // Tiles drawn by the last paint.
  int TilesDrawn() const { return tiles_; }
  bool Opaque() const { return testAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void PictureChanged();
  QPixmap bitmap_;
  bool autoSize_ = false, center_ = false;
  int tiles_ = 0;
};

class TGraphicBtn : public QWidget {
  Q_OBJECT
 public:
  explicit TGraphicBtn(QWidget* owner = nullptr);
  enum State { kInactive = 0, kActive = 1, kFocused = 2 };
  QPixmap ActiveGlyph() const { return active_; }
  QPixmap InactiveGlyph() const { return inactive_; }
  QPixmap FocusGlyph() const { return focus_; }
  // A glyph setter given no bitmap changes nothing.
  void SetActiveGlyph(const QPixmap& p);
  void SetInactiveGlyph(const QPixmap& p);
  void SetFocusGlyph(const QPixmap& p);
  State CurrentState() const { return state_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void SetState(State s);
  QPixmap active_, inactive_, focus_;
  State state_ = kInactive;
};

class TDoubleEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TDoubleEdit(QWidget* owner = nullptr);
  // Whether the text reads as a floating-point number.
  bool TextIsNumber() const;

 protected:
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Check();
  bool checking_ = false;
};
