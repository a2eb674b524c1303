/*
 * Groups the digits of number texts in threes without touching a sign or a decimal part, and turns
 * sector counts into megabyte texts.
 */
#include "tools/diag/fmtnum.h"

#include "engine/core/disks/ksdisk.h"

QString FormatThousands(const QString& number) {
  int point = number.indexOf(QLatin1Char('.'));
  if (point < 0) point = static_cast<int>(number.size());
  // A leading sign stays in front of the groups.
  int first = 0;
  if (first < point && (number[first] == QLatin1Char('-') || number[first] == QLatin1Char('+'))) ++first;
  const QString digits = number.mid(first, point - first);
  if (digits.size() <= 3) return number;
  QString grouped;
  // The first group takes the odd digits: with 1234567 lead is 1, so commas go before indexes 1
  // and 4, giving 1,234,567.
  const int lead = static_cast<int>(digits.size()) % 3;
  for (int i = 0; i < digits.size(); ++i) {
    if (i > 0 && (i - lead) % 3 == 0) grouped += QLatin1Char(',');
    grouped += digits[i];
  }
  return number.left(first) + grouped + number.mid(point);
}

QString FormatThousands(uint64_t number) { return FormatThousands(QString::number(number)); }

QString SectMb(uint32_t sectors) { return QString::fromLatin1(sect2mb(sectors)); }
