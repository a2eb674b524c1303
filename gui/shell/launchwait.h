// The launch-wait dialog: starts an outside command and keeps the main window
// blocked until its process ends (polled every 250 ms).
#pragma once

#include <QLabel>
#include <QTimer>

#include <string>

#include "gui/shell/lngform.h"

class TdlgLaunchWait : public TlngForm {
  Q_OBJECT
 public:
  // application: the program file the command line starts (empty: the line's
  // first word); title: the name the label gives it.
  TdlgLaunchWait(TForm* owner, const QString& title, const std::string& commandLine,
                 const std::string& application = std::string());
  ~TdlgLaunchWait() override;

  bool Running() const { return running_; }
  unsigned long LastExitCode() const { return exitCode_; }
  void OnTimer();

  QLabel* LaunchIcon;
  QLabel* LaunchLabel;
  QTimer* Timer1;

 protected:
  void FormCreate() override;
  void FormShow() override;
  void paintEvent(QPaintEvent* e) override;

 public slots:
  // Escape does not end the wait while the command runs.
  void reject() override;

 private:
  std::string commandLine_;
  std::string application_;
  QString title_;
  void* process_ = nullptr;
  bool running_ = false;
  unsigned long exitCode_ = 0;
};
