/*
 * Builds a small about box in code: a sunken panel with the title lines, and a row under it
 * holding the OK button. OK is the default button, so Enter works like a click; both end in
 * OKBtnClick, which sets the form's modal result.
 */
#include "tools/diag/about.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/forms/vcl.h"

TAbout::TAbout(TForm* owner) : TForm(owner) {
  SetCaption(QStringLiteral("About Ostrakel"));
  auto* outer = new QVBoxLayout(this);
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::Panel);
  panel->setFrameShadow(QFrame::Sunken);
  auto* pl = new QVBoxLayout(panel);
  auto* name = new QLabel(QStringLiteral("Ostrakel"), panel);
  QFont f(QStringLiteral("DejaVu Serif"));
  f.setPointSize(18);
  f.setBold(true);
  name->setFont(f);
  pl->addWidget(name);
  pl->addWidget(new QLabel(QStringLiteral("Disk partition diagnostic software"), panel));
  pl->addWidget(new QLabel(QStringLiteral("For Windows NT 4.0"), panel));
  pl->addWidget(new QLabel(QStringLiteral("Copyright Kestrelond Software. All rights reserved."), panel));
  outer->addWidget(panel);
  auto* buttons = new QHBoxLayout;
  // The stretch takes up the spare width, which keeps OK at the right edge.
  buttons->addStretch(1);
  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setDefault(true);
  buttons->addWidget(OKButton);
  outer->addLayout(buttons);
  connect(OKButton, &QPushButton::clicked, this, [this] { OKBtnClick(); });
  // Comes last, when OKButton and its connection already exist.
  CreateForm();
}

void TAbout::OKBtnClick() { SetModalResult(mrOk); }
