/*
 * Builds batch-file text in memory, one operation per call. The operation methods turn their
 * arguments into keyword and item text and pass it to Add, which appends it with its line end and
 * remembers it for Last(). Each returns the writer, so calls chain, and the lines stand in the
 * order of the calls; nothing checks that order or the values. Nothing reaches the disk until Save
 * writes out the collected text.
 */
#include "tests/support/batch_writer.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vt::test {

namespace {

std::string U(uint64_t v) { return std::to_string(v); }
std::string C(char c) { return std::string(1, c); }

// The prefix tells an old label from a new one: "O", 0 and "DATA" give "OLabTyp:0, OLabSiz:4,
// OLab:DATA". The text is neither quoted nor escaped, so with a comma inside it only the size,
// counted in bytes, shows where it ends.
std::string LabelItems(const char* prefix, unsigned type, const std::string& text) {
  return std::string(prefix) + "LabTyp:" + U(type) + ", " + prefix + "LabSiz:" + U(text.size()) + ", " + prefix +
         "Lab:" + text;
}

std::string Stamp(int month, int day, int year, int hour, int minute, int second) {
  char buf[64];
  // Adding 100 before the second remainder keeps the year from going negative before 1900: 2001
  // gives 01, and 1899 gives -1, then 99.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", month, day, ((year - 1900) % 100 + 100) % 100, hour,
                minute, second);
  return buf;
}

// The identity with the continuation that leads to the record's own items.
std::string Op(const char* keyword, const BatchPart& p) {
  // The comma and two spaces are part of the line. Operations without items of their own use
  // Identity directly and so end at the label.
  return std::string(keyword) + " " + BatchWriter::Identity(p) + ",  ";
}

}  // namespace

// For {0, 1, 63, 819, 6, 1, 'D', 0, "DATA"} this gives "Drv:0, OParClas:1, OStrt:63, OEnd:819,
// OParTyp:6, OFSTyp:1, ODrvLetter:D, OLabTyp:0, OLabSiz:4, OLab:DATA".
std::string BatchWriter::Identity(const BatchPart& p) {
  return "Drv:" + U(p.disk) + ", OParClas:" + U(p.cls) + ", OStrt:" + U(p.start) + ", OEnd:" + U(p.end) +
         ", OParTyp:" + U(p.type) + ", OFSTyp:" + U(p.fs) + ", ODrvLetter:" + C(p.letter) + ", " +
         LabelItems("O", p.labelType, p.label);
}

BatchWriter& BatchWriter::Add(const std::string& line) {
  last_ = line;
  text_ += line;
  text_ += "\r\n";
  return *this;
}

BatchWriter& BatchWriter::Header(int month, int day, int year, int hour, int minute, int second) {
  return Add("VantorelBatch Version:4.0    FileCreated: " + Stamp(month, day, year, hour, minute, second));
}

BatchWriter& BatchWriter::SecondStageHeader(int month, int day, int year, int hour, int minute, int second) {
  return Add("Vantorel2ndReboot Version:4.0    FileCreated: " + Stamp(month, day, year, hour, minute, second));
}

// Goes through Add as well, so Last() is empty afterwards.
BatchWriter& BatchWriter::Blank() { return Add(""); }

BatchWriter& BatchWriter::WindowsDir(const std::string& dir) { return Add("WINDOWS_DIR WinDir:" + dir); }

BatchWriter& BatchWriter::NewWindowsPartition(unsigned disk, uint32_t start, uint32_t count) {
  // The items of this line are parted by spaces alone, unlike the comma lists of the operations.
  return Add("NEW_WINDOWS_PARTITION WinDrv:" + U(disk) + " WinStartSect:" + U(start) + " WinNumSects:" + U(count));
}

BatchWriter& BatchWriter::RebootNeeded() { return Add("REBOOT_NEEDED"); }

BatchWriter& BatchWriter::DiskConfig(unsigned disk, uint32_t start, uint32_t count, unsigned type, unsigned fs) {
  // Takes a sector count (ONum), where the identity of an operation carries an end sector.
  return Add("DISK_CONFIG_CHECK Drv:" + U(disk) + ", OStrt:" + U(start) + ", ONum:" + U(count) +
             ", OParTyp:" + U(type) + ", OFSTyp:" + U(fs));
}

BatchWriter& BatchWriter::Copy(const BatchPart& p, unsigned dstDisk, uint32_t dstStart, uint32_t dstEnd,
                               char letter) {
  return Add(Op("COPY", p) + "DstDrv:" + U(dstDisk) + ", DstStrt:" + U(dstStart) + ", DstEnd:" + U(dstEnd) +
             ", DrvLetter:" + C(letter));
}

BatchWriter& BatchWriter::Create(const BatchPart& p, uint32_t newStart, uint32_t newEnd, unsigned newClass,
                                 unsigned newType, unsigned newFs, char letter, const BatchLabel& label) {
  // The identity describes the record as it is before the operation; the N items describe the new
  // partition. Here the label comes last, after the drive letter.
  return Add(Op("CREATE", p) + "NStrt:" + U(newStart) + ", NEnd:" + U(newEnd) + ", NParClas:" + U(newClass) +
             ", NParTyp:" + U(newType) + ", NFSTyp:" + U(newFs) + ", DrvLetter:" + C(letter) + ", " +
             LabelItems("N", label.type, label.text));
}

BatchWriter& BatchWriter::Delete(const BatchPart& p) { return Add("DELETE " + Identity(p)); }

BatchWriter& BatchWriter::Format(const BatchPart& p, unsigned newFs, const BatchLabel& label, char letter) {
  // The drive letter follows the label here, the reverse of CREATE, so the label text is not the
  // end of the line.
  return Add(Op("FORMAT", p) + "NFSTyp:" + U(newFs) + ", " + LabelItems("N", label.type, label.text) +
             ", DrvLetter:" + C(letter));
}

BatchWriter& BatchWriter::Label(const BatchPart& p, const BatchLabel& label) {
  return Add(Op("LABEL", p) + LabelItems("N", label.type, label.text));
}

BatchWriter& BatchWriter::Adjust(const BatchPart& p, uint32_t newStart, uint32_t newEnd) {
  return Add(Op("ADJUST", p) + "NStrt:" + U(newStart) + ", NEnd:" + U(newEnd));
}

BatchWriter& BatchWriter::AdjustFat(const BatchPart& p, uint32_t newStart, uint32_t newEnd, uint32_t clusterBytes,
                                    unsigned fatKind, uint32_t rootEntries) {
  return Add(Op("ADJUST_FAT", p) + "NStrt:" + U(newStart) + ", NEnd:" + U(newEnd) + ", FATClSiz:" + U(clusterBytes) +
             ", FATTyp:" + U(fatKind) + ", FATRootCap:" + U(rootEntries));
}

BatchWriter& BatchWriter::Retest(const BatchPart& p) { return Add("BADSECTOR_RETEST " + Identity(p)); }
BatchWriter& BatchWriter::Hide(const BatchPart& p) { return Add("HIDE " + Identity(p)); }

BatchWriter& BatchWriter::Unhide(const BatchPart& p, char letter) {
  return Add(Op("UNHIDE", p) + "DrvLetter:" + C(letter));
}

BatchWriter& BatchWriter::ChangeLetter(const BatchPart& p, char letter) {
  return Add(Op("CHANGE_DRIVELETTER", p) + "DrvLetter:" + C(letter));
}

BatchWriter& BatchWriter::ResizeRoot(const BatchPart& p, uint32_t rootEntries) {
  // The entry count stands bare, without an item name: for 512 the line ends in ",  512".
  return Add(Op("RESIZE_ROOT", p) + U(rootEntries));
}

BatchWriter& BatchWriter::SetActive(const BatchPart& p) { return Add("SET_ACTIVE " + Identity(p)); }

BatchWriter& BatchWriter::Convert(const BatchPart& p, unsigned newFs) {
  return Add(Op("CONVERT", p) + "NFSTyp:" + U(newFs));
}

BatchWriter& BatchWriter::LettRune(char oldLetter, char newLetter, unsigned driveType) {
  return Add("LETT_RUNE ODrvLetter:" + C(oldLetter) + ", NDrvLetter:" + C(newLetter) + ", DrvType:" + U(driveType));
}

BatchWriter& BatchWriter::LtCheck(const std::string& letters) { return Add("LTCHECK DrvLetterList:" + letters); }

BatchWriter& BatchWriter::Line(const std::string& text) { return Add(text); }

BatchWriter& BatchWriter::Raw(const std::string& bytes) {
  // Last() then returns these bytes whole, including any line end in them. If they have none, the
  // next line added continues on the same line of text.
  last_ = bytes;
  text_ += bytes;
  return *this;
}

void BatchWriter::Save(const std::string& path) const {
  // Binary mode keeps the CR LF pairs and raw label bytes as they were built.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text_;
  // One check covers all failures: a stream that could not open or write stays failed through the
  // flush. Without the flush, an error on the last buffered bytes would surface only in the
  // destructor, which does not report it.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace vt::test
