// A small batch-file writer for tests: it builds the text of a batch file line
// by line, in the file's own format, without the engine (so that the engine's
// reader is judged by text it did not write).
//
//   vt::test::BatchWriter w;
//   w.Header(5, 17, 2001, 9, 30, 0).Blank();
//   w.DiskConfig(0, 63, 80262, 6, 1).Blank();
//   w.Hide({0, 1, 63, 819, 6, 1, 'D', 0, "DATA"});
//   w.Save(path);   // or w.Text()
//
// Every line ends with CR LF.  Labels are written as their raw bytes, with the
// size item set to their length.
#pragma once

#include <cstdint>
#include <string>

namespace vt::test {

// The identity of an operation line.
struct BatchPart {
  unsigned disk = 0;
  unsigned cls = 1;           // 1 primary, 2 extended, 4 logical
  uint32_t start = 0;
  uint32_t end = 0;           // exclusive
  unsigned type = 0;          // partition type byte
  unsigned fs = 0;            // FS_TYPE
  char letter = '*';
  unsigned labelType = 0;
  std::string label;
};

struct BatchLabel {
  unsigned type = 0;
  std::string text;
};

class BatchWriter {
 public:
  // "VantorelBatch Version:4.0    FileCreated: MM/DD/YY HH:MM:SS"; the year
  // is given in full and written as (year - 1900) modulo 100.
  BatchWriter& Header(int month, int day, int year, int hour, int minute, int second);
  BatchWriter& SecondStageHeader(int month, int day, int year, int hour, int minute, int second);
  BatchWriter& Blank();

  BatchWriter& WindowsDir(const std::string& dir);
  BatchWriter& NewWindowsPartition(unsigned disk, uint32_t start, uint32_t count);
  BatchWriter& RebootNeeded();
  BatchWriter& DiskConfig(unsigned disk, uint32_t start, uint32_t count, unsigned type, unsigned fs);

  BatchWriter& Copy(const BatchPart& p, unsigned dstDisk, uint32_t dstStart, uint32_t dstEnd, char letter);
  BatchWriter& Create(const BatchPart& p, uint32_t newStart, uint32_t newEnd, unsigned newClass, unsigned newType,
                      unsigned newFs, char letter, const BatchLabel& label);
  BatchWriter& Delete(const BatchPart& p);
  BatchWriter& Format(const BatchPart& p, unsigned newFs, const BatchLabel& label, char letter);
  BatchWriter& Label(const BatchPart& p, const BatchLabel& label);
  BatchWriter& Adjust(const BatchPart& p, uint32_t newStart, uint32_t newEnd);
  BatchWriter& AdjustFat(const BatchPart& p, uint32_t newStart, uint32_t newEnd, uint32_t clusterBytes,
                         unsigned fatKind, uint32_t rootEntries);
  BatchWriter& Retest(const BatchPart& p);
  BatchWriter& Hide(const BatchPart& p);
  BatchWriter& Unhide(const BatchPart& p, char letter);
  BatchWriter& ChangeLetter(const BatchPart& p, char letter);
  BatchWriter& ResizeRoot(const BatchPart& p, uint32_t rootEntries);
  BatchWriter& SetActive(const BatchPart& p);
  BatchWriter& Convert(const BatchPart& p, unsigned newFs);
  BatchWriter& LettRune(char oldLetter, char newLetter, unsigned driveType);
  BatchWriter& LtCheck(const std::string& letters);

  // Any text as a line of its own (CR LF appended).
  BatchWriter& Line(const std::string& text);
  // Bytes as they are (no CR LF).
  BatchWriter& Raw(const std::string& bytes);

  const std::string& Text() const { return text_; }
  // The last line appended, without its CR LF.
  const std::string& Last() const { return last_; }
  // Writes the text to a host file.
  void Save(const std::string& path) const;

  // The identity items of a line ("Drv:..., OLab:<label>"), without keyword.
  static std::string Identity(const BatchPart& p);

 private:
  BatchWriter& Add(const std::string& line);
  std::string text_;
  std::string last_;
};

}  // namespace vt::test
