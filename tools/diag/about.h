// OstrakNT's about box.
#pragma once

#include "platform/forms/tform.h"

class QPushButton;

class TAbout : public TForm {
  Q_OBJECT
 public:
  explicit TAbout(TForm* owner = nullptr);
  // Null until the constructor makes it; the form, as parent, deletes it.
  QPushButton* OKButton = nullptr;
  void OKBtnClick();
};
