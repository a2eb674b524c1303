// Small standard controls of the form library that Qt has no exact match for:
// the header control whose sections place a list's columns, the edit with a
// maximum length, a character case and a key filter, the up-down control bound
// to an (often invisible) edit, the gauge, the status bar with panels, and
// the toolbar's dock, bar, buttons and separators.
#pragma once

#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QString>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <vector>

// A horizontal header of sections with widths; OnSectionResize reports the
// section whose width changed.
class THeaderControl : public QHeaderView {
  Q_OBJECT
 public:
  explicit THeaderControl(QWidget* parent = nullptr);
  // Adds a section with its text and width; returns its index.
  int AddSection(const QString& text, int width);
  int SectionCount() const { return model_.columnCount(); }
  int SectionWidth(int i) const { return sectionSize(i); }
  void SetSectionWidth(int i, int width) { resizeSection(i, width); }
  int SectionLeft(int i) const { return sectionPosition(i); }
  QString SectionText(int i) const;
  void SetSectionText(int i, const QString& text);
  std::function<void(THeaderControl*, int section)> OnSectionResize;

 private:
  QStandardItemModel model_;
};

enum class TEditCharCase { ecNormal, ecUpperCase, ecLowerCase };

// An edit: MaxLength (0 = no limit), CharCase, and OnKeyPress, which sees each
// typed character first and may change it or drop it (set it to 0).
class TEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit TEdit(QWidget* parent = nullptr);
  int MaxLength() const { return maxLength_; }
  void SetMaxLength(int n);
  TEditCharCase CharCase() const { return charCase_; }
  void SetCharCase(TEditCharCase c);
  std::function<void(TEdit*, QChar& key)> OnKeyPress;
  std::function<void(TEdit*)> OnExit;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  int maxLength_ = 0;
  TEditCharCase charCase_ = TEditCharCase::ecNormal;
};

enum class TUDBtnType { btNext, btPrev };

// An up-down control: two arrow buttons, Min, Max and Position; bound to an
// Associate edit, whose text follows Position.  OnClick tells which arrow.
class TUpDown : public QWidget {
  Q_OBJECT
 public:
  explicit TUpDown(QWidget* parent = nullptr);
  int Min = 0;
  int Max = 100;
  int Increment = 1;
  int Position() const { return position_; }
  void SetPosition(int p);
  void SetAssociate(TEdit* edit);
  TEdit* Associate() const { return associate_; }
  std::function<void(TUpDown*, TUDBtnType)> OnClick;
  // Presses an arrow as a click on it does.
  void Click(TUDBtnType button);
  QToolButton* UpButton() const { return up_; }
  QToolButton* DownButton() const { return down_; }

 private:
  int position_ = 0;
  TEdit* associate_ = nullptr;
  QToolButton* up_;
  QToolButton* down_;
};

// A progress bar drawn as a horizontal bar in ForeColor on BackColor, with
// the percentage in its middle.
class TGauge : public QWidget {
  Q_OBJECT
 public:
  explicit TGauge(QWidget* parent = nullptr);
  int MinValue = 0;
  int MaxValue = 100;
  int Progress() const { return progress_; }
  void SetProgress(int p);
  int PercentDone() const;
  bool ShowText = true;
  QColor ForeColor;
  QColor BackColor;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  int progress_ = 0;
};

// A status bar of panels side by side; the last one takes the rest.
class TStatusBar : public QWidget {
  Q_OBJECT
 public:
  explicit TStatusBar(QWidget* parent = nullptr);
  struct Panel {
    QString Text;
    int Width = 50;
  };
  int AddPanel(int width);
  int PanelCount() const { return static_cast<int>(panels_.size()); }
  QString PanelText(int i) const;
  void SetPanelText(int i, const QString& text);
  int PanelWidth(int i) const;
  void SetPanelWidth(int i, int width);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  std::vector<Panel> panels_;
};

// The toolbar: docks hold toolbars, toolbars hold buttons and separators.
class TDock97 : public QFrame {
  Q_OBJECT
 public:
  explicit TDock97(QWidget* parent = nullptr);
  void AddToolbar(QToolBar* bar);
};

class TToolbar97 : public QToolBar {
  Q_OBJECT
 public:
  explicit TToolbar97(QWidget* parent = nullptr);
};

class TToolbarButton97 : public QToolButton {
  Q_OBJECT
 public:
  explicit TToolbarButton97(QWidget* parent = nullptr);
  // The hint, shown as tool tip and given to the application's hint handler.
  QString Hint() const { return toolTip(); }
  void SetHint(const QString& hint) { setToolTip(hint); }

 protected:
  void enterEvent(QEnterEvent* e) override;
};

class TToolbarSep97 : public QWidget {
  Q_OBJECT
 public:
  explicit TToolbarSep97(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(6, 22); }

 protected:
  void paintEvent(QPaintEvent* e) override;
};
