// The disk map's widths and hints on layout lists made here.
#include <QApplication>
#include <QTimer>

#include "gui/dialogs/vmodelqt.h"
#include "gui/wizards/drivemap.h"
#include "tests/gui/guitest.h"

namespace {

// A list of entries (start, size in MB, type, letter, logical), linked.
struct Made {
  // The pointers between entries and to file systems are raw, and these two vectors own what they
  // point at. The objects stay put on the heap when a Made is moved or returned, but none may be
  // used once it is gone.
  std::vector<std::unique_ptr<VLayoutEntry>> entries;
  std::vector<std::unique_ptr<VFileSystem>> fss;
  VLayoutEntry* first() { return entries.empty() ? nullptr : entries[0].get(); }
};

// One line of a test layout, with sizes in whole MB. The letter '*' still makes a file-system
// object, but one that counts as having no drive letter.
struct E {
  uint32_t mb;
  uint8_t type;
  char letter;  // 0: no file-system object
  bool logical = false;
};

// Builds the entries from sector 63 on, at 2048 sectors of 512 bytes per MB, so 10 MB is 20480
// sectors.
Made List(const std::vector<E>& es) {
  Made m;
  uint32_t at = 63;
  for (const E& e : es) {
    auto x = std::make_unique<VLayoutEntry>();
    x->start = at;
    x->size = e.mb * 2048;
    x->fsType = e.type;
    x->kind = e.type == FS_EXTENDED ? 8 : (e.type == FS_FREE ? 5 : 1);
    x->logical = e.logical ? 1 : 0;
    if (e.letter) {
      m.fss.push_back(std::make_unique<VFileSystem>(nullptr, e.letter, e.type));
      x->fs = m.fss.back().get();
    }
    // An extended entry does not move the start on, because the logicals listed after it lie
    // inside its space and not behind it.
    if (e.type != FS_EXTENDED) at += x->size;
    if (!m.entries.empty()) {
      m.entries.back()->next = x.get();
      x->prev = m.entries.back().get();
    }
    m.entries.push_back(std::move(x));
  }
  return m;
}

TEST(DriveMapSizer, ASmallLetteredBoxGetsThirteenAndTheLargestPays) {
  // 1000 MB, host 340: W - 9n + 3 pixels over the disk.
  Made m = List({{995, FS_FAT, 'C'}, {5, FS_FAT, 'D'}});
  TDriveMapSizer s(1000 * 2048, m.first(), 340);
  EXPECT_EQ(s.available, 340 - 18 + 3);
  const int small = 5 * 325 / 1000;  // 1 pixel by scale
  // 5 * 325 / 1000 is 1.6, cut to 1, so the small box lacks 12 pixels of its 13.
  EXPECT_EQ(s.deficit, 13 - small);
  const int big = s.BoxWidth(m.entries[0].get());
  const int tiny = s.BoxWidth(m.entries[1].get());
  EXPECT_EQ(tiny, 19);
  // The large box scales to 323, pays the 12 and gets 6 more: 317.
  EXPECT_EQ(big, static_cast<int>(995 * 0.325) - (13 - small) + 6);
  EXPECT_EQ(s.deficit, 0);  // paid once
  // Without a letter a box may be narrower than 13.
  Made n = List({{995, FS_FAT, 'C'}, {5, FS_FAT, '*'}});
  TDriveMapSizer t(1000 * 2048, n.first(), 340);
  EXPECT_EQ(t.deficit, 0);
  // Nothing is raised here, so the box is 1 + 6 = 7 pixels wide.
  EXPECT_EQ(t.BoxWidth(n.entries[1].get()), small + 6);
}

TEST(DriveMapSizer, TheExtendedBoxHoldsItsLogicalsAndGaps) {
  // The sizes add up to 1600 MB on a 1000 MB disk, since the two logicals are counted again within
  // the 600 MB extended partition.
  Made m = List({{400, FS_FAT, 'C'}, {600, FS_EXTENDED, 0}, {300, FS_FAT, 'D', true}, {300, FS_FAT, 'E', true}});
  TDriveMapSizer s(1000 * 2048, m.first(), 400);
  EXPECT_EQ(s.available, 400 - 36 + 2);
  EXPECT_EQ(s.logicalCount, 2);
  const int l1 = s.BoxWidth(m.entries[2].get()), l2 = s.BoxWidth(m.entries[3].get());
  const int ext = s.BoxWidth(m.entries[1].get());
  // Inside: the logical boxes, a 3-pixel gap between, a 3-pixel border.
  EXPECT_GE(ext, l1 + 3 + l2 + 6);
  // For two logicals that is their width sum plus 25 pixels.
  EXPECT_EQ(ext, s.logicalWidthSum + 9 * 2 + 1 + 6);
}

TEST(DriveMap, HintsAndTypeTexts) {
  Made m = List({{10, FS_DAZIZE, 0}, {10, FS_FREE, 0}, {10, FS_FAT, 'C', true}});
  // Hint lines are parted by a carriage return alone. This entry has no file-system object, so the
  // label falls back to NO NAME and the whole size counts as free.
  const QStringList lines = TDriveMap::HintText(m.entries[0].get()).split(QLatin1Char('\r'));
  ASSERT_EQ(lines.size(), 6);
  EXPECT_EQ(lines[0], QStringLiteral("Label: NO NAME"));
  EXPECT_EQ(lines[1], QStringLiteral("Type: DAZize"));
  EXPECT_EQ(lines[2], QStringLiteral("Size: 10 MB"));
  EXPECT_EQ(lines[3], QStringLiteral("Used: 0 MB"));
  EXPECT_EQ(lines[4], QStringLiteral("Free: 10 MB"));
  EXPECT_EQ(lines[5], QStringLiteral("Pri/log: Primary"));
  EXPECT_TRUE(TDriveMap::HintText(m.entries[2].get()).endsWith(QStringLiteral("Pri/log: Logical")));
  // Text and display kind are checked apart, as they do not follow each other: code 11 reads Linux
  // but is shown as fsOther, while Ext2 is the one shown as fsLinux. Code 17 gives an empty text.
  const struct {
    uint8_t t;
    const char* text;
    TFSType kind;
  } rows[] = {{0, "Unknown", fsOther},      {1, "FAT", fsFAT},           {2, "Xenix", fsOther},
              {3, "Free space", fsFree},    {4, "NTFS", fsNTFS},         {5, "Extended", fsExtended},
              {6, "EPBR", fsOther},         {7, "HPFS", fsHPFS},         {8, "BADMBR", fsOther},
              {9, "Ext2", fsLinux},         {10, "Boot manager", fsOther}, {11, "Linux", fsOther},
              {12, "LSWAP", fsLSwap},       {13, "FAT32", fsFAT32},      {14, "DAZize", fsOther},
              {15, "NetWare", fsOther},     {16, "Not formated", fsUnformatted}, {17, "", fsOther}};
  for (const auto& r : rows) {
    EXPECT_EQ(TDriveMap::TypeText(r.t), QString::fromLatin1(r.text)) << int(r.t);
    EXPECT_EQ(TDriveMap::DisplayKind(r.t), r.kind) << int(r.t);
  }
}

}  // namespace
