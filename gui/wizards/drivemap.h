// The before-and-after disk map of the wizards: one disk's layout (a layout
// list of the planning model: the disk as it is, or a proposal) drawn as a
// row of partition boxes into a host panel, widths by size, the logical
// partitions inside the extended partition's box, a hint per box.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>

#include <cstdint>

#include "gui/components/partpanel.h"

struct VLayoutEntry;

// The widths of one drawing.
class TDriveMapSizer {
 public:
  // `addressable`: the disk's addressable sectors; `hostWidth` in pixels.
  TDriveMapSizer(uint32_t addressable, const VLayoutEntry* list, int hostWidth);
  // The width of an entry's box, border included.
  int BoxWidth(const VLayoutEntry* e);

  uint32_t largestKind = 0;
  uint32_t largestStart = 0;
  bool largestLogical = false;
  bool haveLargest = false;
  int logicalCount = 0;
  double scale = 0;
  int deficit = 0;
  int logicalDeficit = 0;
  int logicalWidthSum = 0;
  int available = 0;

 private:
  uint32_t largestStartSize_ = 0;
};

class TDriveMap : public QFrame {
  Q_OBJECT
 public:
  // host: the panel the boxes go into; it owns the map.
  explicit TDriveMap(QWidget* host);
  // The list to draw (not owned: the caller may free it after Refresh).
  void SetList(const VLayoutEntry* first) { list_ = first; }
  void SetDrive(int index) { drive_ = index; }
  int Drive() const { return drive_; }
  // Draws the boxes into the host, once, without letting messages through.
  void Refresh();
  QWidget* Host() const { return host_; }
  // The boxes drawn, in list order.
  const QList<TPartPanel*>& Boxes() const { return boxes_; }

  // The hint of an entry's box (lines separated by carriage returns).
  static QString HintText(const VLayoutEntry* e);
  // The type text of a file-system type code.
  static QString TypeText(uint8_t fsType);
  static TFSType DisplayKind(uint8_t fsType);

 private:
  const VLayoutEntry* list_ = nullptr;
  int drive_ = 0;
  QPointer<QWidget> host_;
  QList<TPartPanel*> boxes_;
};
