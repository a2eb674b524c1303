// The box that stands for one partition (or free space) in a disk map: its
// colour shows the file-system kind, its bevel whether it is selected, and it
// carries the partition's legal operations as flags for its form.
#pragma once

#include <QFrame>

#include <functional>

enum TFSType { fsFAT, fsNTFS, fsHPFS, fsFAT32, fsLinux, fsLSwap, fsExtended, fsFree, fsUnformatted, fsOther, fsNone };

enum class TPanelBevel { bvNone, bvLowered, bvRaised };
enum class TBorderStyle { bsNone, bsSingle };

class TPartPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TPartPanel(QWidget* owner = nullptr);

  std::function<void(TPartPanel* sender)> OnSelect;

  TFSType FSType() const { return fsType_; }
  void SetFSType(TFSType t);
  bool IsSelected() const { return isSelected_; }
  void SetIsSelected(bool selected);

  QString Caption() const { return caption_; }
  void SetCaption(const QString& caption);
  QColor Color() const { return color_; }
  QColor FontColor() const { return fontColor_; }
  int BevelWidth() const { return bevelWidth_; }
  TPanelBevel BevelOuter() const { return bevelOuter_; }
  TBorderStyle BorderStyle() const { return borderStyle_; }
  int BorderWidth() const { return 0; }
  int Tag = 0;
  // Set by the owning form on the box of an extended partition.
  bool IsExtended = false;
  // How often the box has painted itself (a flag change must not repaint).
  int PaintCount() const { return paints_; }

#define VT_PART_FLAG(name) \
  bool name() const { return f##name##_; } \
  void Set##name(bool v) { if (v != f##name##_) f##name##_ = v; }
  VT_PART_FLAG(CanResize) VT_PART_FLAG(CanCreate) VT_PART_FLAG(CanDelete) VT_PART_FLAG(CanMove)
  VT_PART_FLAG(CanCheck) VT_PART_FLAG(CanCheckNative) VT_PART_FLAG(CanCheckInfo) VT_PART_FLAG(CanHide)
  VT_PART_FLAG(CanDeFrag) VT_PART_FLAG(CanFormat) VT_PART_FLAG(CanSetLabel) VT_PART_FLAG(CanCopy)
  VT_PART_FLAG(CanRetestBadSects) VT_PART_FLAG(CanUnhide) VT_PART_FLAG(CanResizeRoot)
  VT_PART_FLAG(CanResizeCluster) VT_PART_FLAG(CanSetActive) VT_PART_FLAG(CanViewClustWaste)
  VT_PART_FLAG(CanChgFATOpts) VT_PART_FLAG(CanChgDriveLetter) VT_PART_FLAG(CanConvertHPFS)
  VT_PART_FLAG(CanConvertNTFS) VT_PART_FLAG(CanConvertFAT32) VT_PART_FLAG(CanConvertFAT)
  VT_PART_FLAG(BMCanInstall) VT_PART_FLAG(BMCanSetPrefs) VT_PART_FLAG(BMCanAdd) VT_PART_FLAG(BMCanChgName)
  VT_PART_FLAG(BMCanBeDefault) VT_PART_FLAG(BMCanRemove)
#undef VT_PART_FLAG

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  TFSType fsType_ = fsFree;
  bool isSelected_ = false;
  QString caption_;
  QColor color_;
  QColor fontColor_;
  int bevelWidth_ = 1;
  TPanelBevel bevelOuter_ = TPanelBevel::bvRaised;
  TBorderStyle borderStyle_ = TBorderStyle::bsSingle;
  int paints_ = 0;
  bool fCanResize_ = false, fCanCreate_ = false, fCanDelete_ = false, fCanMove_ = false, fCanCheck_ = false,
       fCanCheckNative_ = false, fCanCheckInfo_ = false, fCanHide_ = false, fCanDeFrag_ = false,
       fCanFormat_ = false, fCanSetLabel_ = false, fCanCopy_ = false, fCanRetestBadSects_ = false,
       fCanUnhide_ = false, fCanResizeRoot_ = false, fCanResizeCluster_ = false, fCanSetActive_ = false,
       fCanViewClustWaste_ = false, fCanChgFATOpts_ = false, fCanChgDriveLetter_ = false,
       fCanConvertHPFS_ = false, fCanConvertNTFS_ = false, fCanConvertFAT32_ = false, fCanConvertFAT_ = false,
       fBMCanInstall_ = false, fBMCanSetPrefs_ = false, fBMCanAdd_ = false, fBMCanChgName_ = false,
       fBMCanBeDefault_ = false, fBMCanRemove_ = false;
};

// Draws the form library's 3-D frame: `width` rings, top and left in `top`,
// bottom and right in `bottom`; the rectangle (edges, right and bottom
// outside) shrinks by one a ring.
class TCanvas;
void Frame3D(TCanvas& c, int& left, int& top, int& right, int& bottom, const QColor& topColor,
             const QColor& bottomColor, int width);
