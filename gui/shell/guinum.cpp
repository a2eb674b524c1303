/*
 * Turns sector counts, shares and partition data into the numbers and texts the GUI shows.
 * Rounding goes through decimal text: Fixed prints the value and ReadBack parses it, so
 * calculations use exactly the figure that is displayed. Localize then adds the locale's
 * separators. The VT_GUI functions that return const char* point into a stored string, which the
 * next call of the same function overwrites; GetPartitionCaption also overwrites the text of
 * GetTypeText.
 */
#include "gui/shell/guinum.h"

#include <QLocale>

#include <charconv>
#include <cstring>

#include "engine/core/disks/ksdisk.h"
#include "engine/core/msgs/btformat.h"
#include "gui/shell/guimsg.h"
#include "gui/dialogs/vmodelqt.h"

namespace {

// "%.<decimals>f" in the C conventions, whatever the process's locale.
std::string Fixed(double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // A number too long for the buffer gives "0" rather than a cut-off text.
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

// Text that does not parse leaves v at 0.
double ReadBack(const std::string& s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

const char* Msg(int id) { return guiMsgText(MsgId{id}); }

}  // namespace

// 2048 sectors of 512 bytes make one MB. 3000 sectors are 1.46 MB and give 1.5; 102 sectors or
// fewer give 0.
double SectorsToMB(uint32_t sectors) { return ReadBack(Fixed(static_cast<double>(sectors) / 2048.0, 1)); }

double RoundToTenth(double value) { return ReadBack(Fixed(value, 1)); }

// Whole percentages that add up to 100, or three zeros when no part counts. A part that would show
// as 0.0 MB is taken as 0. Each output pointer may be null.
void CalcPercentages(uint32_t a, uint32_t b, uint32_t c, int* pa, int* pb, int* pc) {
  const double n[3] = {SectorsToMB(a) == 0 ? 0.0 : static_cast<double>(a),
                       SectorsToMB(b) == 0 ? 0.0 : static_cast<double>(b),
                       SectorsToMB(c) == 0 ? 0.0 : static_cast<double>(c)};
  int r[3] = {0, 0, 0};
  const double sum = n[0] + n[1] + n[2];
  if (sum != 0) {
    for (int i = 0; i < 3; ++i) r[i] = static_cast<int>(ReadBack(Fixed(n[i] / sum * 100.0, 0)));
    const int total = r[0] + r[1] + r[2];
    // Rounding each share alone can miss 100. Three equal parts give 33 + 33 + 33 = 99, so the
    // second becomes 34; parts in the ratio 1:1:4 give 17 + 17 + 67 = 101, so the last drops to
    // 66.
    if (total != 100) {
      // The largest takes the difference; among equal largest ones the
      // second, else the first.
      int at;
      if (r[0] == r[1] && r[1] >= r[2]) at = 1;
      else if (r[1] == r[2] && r[1] >= r[0]) at = 1;
      else if (r[0] == r[2] && r[0] > r[1]) at = 0;
      else at = r[0] > r[1] ? (r[0] > r[2] ? 0 : 2) : (r[1] > r[2] ? 1 : 2);
      r[at] += 100 - total;
    }
  }
  if (pa) *pa = r[0];
  if (pb) *pb = r[1];
  if (pc) *pc = r[2];
}

// Only the first character of the locale's separator is used, with a comma when it has none.
QChar GuiThousandsSeparator() {
  const QString s = QLocale().groupSeparator();
  return s.isEmpty() ? QChar(',') : s.at(0);
}

QChar GuiDecimalPoint() {
  const QString s = QLocale().decimalPoint();
  return s.isEmpty() ? QChar('.') : s.at(0);
}

namespace {
// A "C" number text ("-2047.5") with the locale's grouping and decimal point.
QString Localize(const std::string& c) {
  // The sign is copied apart, so that it does not count as a digit in the grouping.
  size_t digitsFrom = (!c.empty() && c[0] == '-') ? 1 : 0;
  size_t point = c.find('.');
  if (point == std::string::npos) point = c.size();
  QString out = QString::fromLatin1(c.data(), static_cast<int>(digitsFrom));
  const QChar sep = GuiThousandsSeparator();
  for (size_t i = digitsFrom; i < point; ++i) {
    out += QLatin1Char(c[i]);
    // Counts the digits still to come before the point. In "2047.5" three are left after the 2,
    // which gives 2,047 with a comma as separator.
    const size_t left = point - i - 1;
    if (left > 0 && left % 3 == 0) out += sep;
  }
  if (point < c.size()) {
    out += GuiDecimalPoint();
    out += QString::fromLatin1(c.data() + point + 1, static_cast<int>(c.size() - point - 1));
  }
  return out;
}
}  // namespace

QString FormatThousands(uint64_t value) { return Localize(std::to_string(value)); }

const char* VT_GUI::GetTypeText(const VPartition* p, bool shortForm) {
  typeText_.clear();
  if (!p) return typeText_.c_str();
  const char* n = p->GetTypeName();
  // The model names a type byte it does not know "Type xx": no name.
  std::string name = (n && std::strncmp(n, "Type ", 5) != 0) ? n : "";
  const int kind = p->GetFSKind();
  const uint8_t fsType = p->fs ? p->fs->GetFSType() : 0;
  const uint8_t type = p->entry ? p->entry->ucType : 0;
  // Marks names that the hidden-partition wording below must not replace. The first match wins, so
  // a bad table sector outranks the file system kind.
  bool fixed = true;
  if (p->fs && p->fs->GetBadTableSector() != 0) name = Msg(929);
  else if (kind == 4) name = Msg(940);
  else if (kind == 5) name = Msg(932);
  else if (kind == 6) name = Msg(930);
  else if (kind == 8) name = Msg(931);
  else if (kind == 10) name = Msg(937);
  else if (fsType == FS_LINUX_SWAP) name = Msg(938);
  else fixed = false;
  if (shortForm) {
    if (!fixed) {
      if (p->IsHidden() && kind == 1) name = Msg(fsType == FS_FAT32 ? 933 : 934);
      else if (p->IsHidden() && kind == 2) name = Msg(936);
      else if (p->IsHidden() && kind == 3) name = Msg(935);
      else if (kind != 1 && kind != 2 && kind != 3 && name.empty()) name = btFormatText("%s %02X", Msg(939), type);
    }
    typeText_ = name;
  } else {
    // The long form puts the type byte in front, such as "06" for type 6; a type of 0 leaves the
    // name alone.
    typeText_ = type != 0 ? btFormatText("%02X %s  ", type, Msg(941)) + name : name;
  }
  return typeText_.c_str();
}

// Builds "C:DATA (type)". The letter is left out when there is no file system or the letter is '*'
// or 0.
const char* VT_GUI::GetPartitionCaption(const VPartition* p) {
  caption_.clear();
  if (!p) return caption_.c_str();
  char label[256] = {};
  if (p->fs) p->fs->GetVolumeLabel(label, sizeof label, nullptr, nullptr);
  // Ends the text even if the label filled the whole buffer.
  label[255] = '\0';
  const char letter = p->fs ? p->fs->GetDriveLetter() : '*';
  if (letter != '*' && letter != 0) {
    caption_ += letter;
    caption_ += ':';
  }
  caption_ += label;
  const std::string type = GetTypeText(p, true);
  caption_ += " (" + type + ")";
  return caption_.c_str();
}

const char* VT_GUI::FormatMB(double mb, bool separators) {
  const std::string c = Fixed(mb, 1);
  mb_ = separators ? Localize(c).toStdString() : c;
  return mb_.c_str();
}

// Removes the grouping only; a localized decimal point stays. A null text counts as empty. The
// detour through QString is needed because the separator may take several bytes in UTF-8.
const char* VT_GUI::StripSeparators(const char* text) {
  const QString sep(GuiThousandsSeparator());
  QString t = QString::fromUtf8(text ? text : "");
  t.remove(sep);
  stripped_ = t.toStdString();
  return stripped_.c_str();
}

// fsType matters for kind 1 alone; unlisted kinds share the default colour.
uint32_t VT_GUI::GetFSColor(int kind, uint8_t fsType) {
  switch (kind) {
    case 1: return fsType == FS_FAT32 ? 0x808000 : 0x00FF00;
    case 2: return 0xFF00FF;
    case 3: return 0xFF0000;
    case 4: return 0xFFFFFF;
    case 5: return 0x808080;
    case 8: return 0xFFFF00;
    case 10: return 0x800080;
    default: return 0x000080;
  }
}

// A file system not listed here gives 0.
int VT_GUI::GetMaxLabelLength(uint8_t fsType) {
  switch (fsType) {
    case FS_FAT: case FS_HPFS: case FS_FAT32: return 11;
    case FS_NTFS: return 32;
    case FS_EXT2: return 16;
    default: return 0;
  }
}

// Qt reads a single '&' in a caption as a shortcut mark, so each one is doubled. At most 255 input
// bytes are used, which makes 510 at worst, within the final limit of 511.
std::string VT_GUI::EscapeAmpersands(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 255)) {
    out += c;
    if (c == '&') out += '&';
  }
  return out.substr(0, 511);
}

// The fraction is cut off, not rounded: 50 percent of 5 gives 2. A negative percent, or a result
// beyond 32 bits, must not be passed, as C++ leaves that conversion undefined.
uint32_t VT_GUI::PercentOf(double percent, uint32_t value) {
  return static_cast<uint32_t>(static_cast<double>(value) * percent * 0.01);
}
