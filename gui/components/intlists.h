// A combo box and a list box that keep an integer with each item, the legend
// swatch that shows one chart colour in a sunken frame, and the panel that
// hosts a wizard's current page form.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QListWidget>
#include <QPointer>

#include "platform/forms/tform.h"

class TComboBoxInt : public QComboBox {
  Q_OBJECT
 public:
  explicit TComboBoxInt(QWidget* owner = nullptr) : QComboBox(owner) {}
  static constexpr int kSelected = -10;
  int Add(const QString& text, int value);
  void Insert(int index, const QString& text, int value);
  int GetVal(int index) const;
  QString GetStr(int index) const;
  int ItemIndex() const { return currentIndex(); }
  void SetItemIndex(int i) { setCurrentIndex(i); }

 private:
  int Resolve(int index) const;
};

class TListBoxInt : public QListWidget {
  Q_OBJECT
 public:
  explicit TListBoxInt(QWidget* owner = nullptr) : QListWidget(owner) {}
  static constexpr int kSelected = -10;
  int Add(const QString& text, int value);
  void Insert(int index, const QString& text, int value);
  int GetVal(int index) const;
  QString GetStr(int index) const;
  int ItemIndex() const { return currentRow(); }
  void SetItemIndex(int i) { setCurrentRow(i); }

 private:
  int Resolve(int index) const;
};

class TLegendPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TLegendPanel(QWidget* owner = nullptr);
  QColor Color() const { return color_; }
  void SetColor(const QColor& c);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QColor color_;
};

class TFormPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TFormPanel(QWidget* owner = nullptr);
  // Hosts the form: client-aligned, without border, in the panel's colour,
  // visible; the form hosted before is hidden, and freed when DestroyForms.
  void SetNewForm(TForm* form);
  // Frees the hosted form when DestroyForms; forgets it in any case.
  void ClearForm();
  TForm* Form() const { return form_; }
  bool DestroyForms() const { return destroyForms_; }
  void SetDestroyForms(bool v) { destroyForms_ = v; }
  // No form here has a main menu: merging is kept as a setting only.
  bool MergeMenus = true;
  QColor Color() const;
  void SetColor(const QColor& c);

 private:
  QPointer<TForm> form_;
  bool destroyForms_ = false;
};
