/*
 * Assembles the mover's five pages into one sheet around a shared database, and sets up its step
 * board and about box. The constructor adds the pages from the selection to the closing summary.
 * The pages are members of the sheet, so the destructor has to part them from their Qt parents.
 * The board has three steps for the five pages.
 */
#include "mover/wizard/moverwizard.h"

#include <QApplication>
#include <QPushButton>
#include <QStyle>

#include "platform/utility/resources.h"

FAboutDialog::FAboutDialog(QWidget* parent) : QDialog(parent) {
  BuildDialog(100, this);
  setWindowTitle(QStringLiteral("About ") + LoadResString(0xE000));
  if (auto* ok = DlgItem<QPushButton>(this, 1)) connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// The base is built before the members, so Site() can already be passed to the two pages that work
// with the database.
FMoverWizard::FMoverWizard(IKSFileDataBase* db, const QString& drives, int captionId, int flag)
    : FBaseWizard(db, drives, captionId, flag, nullptr, 0), scanForMove(db, Site()), performMove(db, Site()) {
  // The program's icon (the system's size and 16 by 16).
  setWindowIcon(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
  // The "-D" flag: a dry run, the actions planned and reported but not carried out.
  SetSimulation(flag);
  AddPage(&selectApplication);
  AddPage(&scanForMove);
  AddPage(&preOperation);
  AddPage(&performMove);
  AddPage(&postOperation);
}

FMoverWizard::~FMoverWizard() {
  // The pages are members: take them out before the sheet's widgets go.
  for (FBasePropertyPage* p : {static_cast<FBasePropertyPage*>(&selectApplication),
                               static_cast<FBasePropertyPage*>(&scanForMove),
                               static_cast<FBasePropertyPage*>(&preOperation),
                               static_cast<FBasePropertyPage*>(&performMove),
                               static_cast<FBasePropertyPage*>(&postOperation)})
    p->setParent(nullptr);
}

int FMoverWizard::OnCreate() {
  // -1 means failure and is passed on before the board is touched.
  if (FBaseWizard::OnCreate() == -1) return -1;
  FChalkBoard* c = ChalkBoard();
  // Cleared first, so that the board holds just the three steps inserted below.
  c->RemoveAllSteps();
  c->SetHeading(QString(), 132, 146, 29, QColor(0, 0, 128), 500);
  c->SetBitmap(3, 134, 19, 22, QColor(0, 0, 128), 100);
  c->SetBitmap(4, 135, 22, 19, QColor(255, 0, 0), 0);
  c->InsertStep(1, LoadResString(1332), 1, LoadResString(1335), 3);
  c->InsertStep(2, LoadResString(1333), 1, LoadResString(1336), 4);
  c->InsertStep(3, LoadResString(1334), 1, LoadResString(1337), 3);
  return 0;
}

bool FMoverWizard::OnInitDialog() {
  setWindowTitle(LoadResString(0xE000));
  FBaseWizard::OnInitDialog();
  return true;
}

void FMoverWizard::ShowAbout() {
  FAboutDialog about(this);
  // Goes through MoverRunModal so that the box cannot hold up an unattended run.
  MoverRunModal(about, QStringLiteral("dialog 100"));
}
