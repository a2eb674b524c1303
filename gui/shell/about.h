// The About box (build information, the technical-support link) and the
// credits dialog that the hidden command opens.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <string>

#include "gui/shell/lngform.h"

class TAboutBox : public TlngForm {
  Q_OBJECT
 public:
  explicit TAboutBox(TForm* owner = nullptr);

  void Button1Click();
  void VersionNumClick();

  // The build number inside a revision mark ("$Revision: 102 $" gives " 102 ").
  static std::string ExtractRevisionNumber(const char* mark);

  QWidget* Panel1;
  QLabel *imgVTBmp, *imgKLBmp;
  QLabel *ProductName, *Version, *Comments, *Other, *Copyright, *Warning;
  QPushButton* VersionNum;
  QPushButton *OKButton, *Button1;

 protected:
  void FormCreate() override;
};

class TdlgCredits : public TForm {
  Q_OBJECT
 public:
  explicit TdlgCredits(TForm* owner = nullptr);

  QLabel* Label1;
  QPlainTextEdit* Memo1;
  QPushButton* btnClose;
};
