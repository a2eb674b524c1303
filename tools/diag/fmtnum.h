// Number texts of the diagnostic tool's form and report.
#pragma once

#include <QString>

#include <cstdint>

// The digits before the decimal point (or all of them) in groups of three
// from the right, joined with ","; three digits or fewer come back as they
// are.  Each call returns its own text, so that several grouped numbers can
// stand in one row.
QString FormatThousands(const QString& number);
QString FormatThousands(uint64_t number);

// Megabytes of a sector count with one decimal (the engine's sect2mb), as a
// value of its own.
QString SectMb(uint32_t sectors);
