// The mover's wizard sheet and about box.
#pragma once

#include <QDialog>

#include "mover/wizard/pages.h"
#include "platform/utility/basewizard.h"

class FAboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit FAboutDialog(QWidget* parent = nullptr);
};

class FMoverWizard : public FBaseWizard {
  Q_OBJECT
 public:
  FMoverWizard(IKSFileDataBase* db, const QString& drives, int captionId, int flag);
  ~FMoverWizard() override;

  FSelectApplication selectApplication;
  FScanForMove scanForMove;
  FPreOperationSummarizeMove preOperation;
  FPerformMove performMove;
  FPostOperationSummarizeMove postOperation;
  // The application's folder as the scan reported it; the destination once
  // it is confirmed.
  QString applicationPath;
  // The application's folder as the scan reported it, kept when a confirmed
  // destination takes the application path (a move that failed goes back
  // to the destination page, whose checks need the real folder).
  QString applicationFolder;

  void ShowAbout() override;

 protected:
  int OnCreate() override;
  bool OnInitDialog() override;
};
