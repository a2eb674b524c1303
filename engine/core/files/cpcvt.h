// Code-page conversion.  The engine's own texts and the labels of its
// partition records are in the Windows code page; FAT and HPFS labels and the
// OS/2 Boot Manager names are stored in the DOS code page, ext2 labels in
// ISO 8859-1 and NTFS names in UTF-16.  Everything converts through one 16-bit
// character; a character a target page lacks becomes an ASCII look-alike where
// one is known, else '_'.  Case-insensitive comparison uses the NTFS
// upper-case table (ntfsUpcaseChar, variant 2) as the one case mapping.
#pragma once

#include <cstdint>

// Code-page numbers.
constexpr int CP_DOS = 0;      // code page 850
constexpr int CP_WIN = 1;      // code page 1252
constexpr int CP_ISO = 2;      // ISO 8859-1; 128-159 have no character
constexpr int CP_UNICODE = 3;  // UTF-16, little-endian 16-bit units
// An 8-bit page number other than 0 and 1 behaves as page 2.

constexpr uint8_t CP_NO_CHAR = 0x5F;  // '_'

// Bytes 128-255 of code page 850 as Unicode.
extern const uint16_t cpDosToUnicode[128];
// Bytes 0x80-0x9F of code page 1252 as Unicode; 0x80, 0x8E, 0x9E and the
// unassigned 0x81, 0x8D, 0x8F, 0x90, 0x9D hold '_'.
extern const uint16_t CPWinToUnicode[32];

// Fallbacks for the high bytes 0x00, 0x01, 0x02 and 0xFF: pairs (low byte of
// the character, ASCII replacement) in ascending order of the low byte, ended
// by the pair (0, 0).  The tables for 0x01 and 0x02 begin with a real pair for
// low byte 0, so the end is the pair with a zero replacement.
extern const uint8_t CPAltForms00[60][2];
extern const uint8_t CPAltForms01[216][2];
extern const uint8_t CPAltForms02[216][2];
extern const uint8_t CPAltFormsFF[96][2];

// One byte of an 8-bit page to Unicode.
uint16_t Cp8ToUnicode(int page, uint8_t ch);
// One Unicode character to an 8-bit page (fallback or '_' when it lacks it).
uint8_t CpUnicodeTo8(int page, uint16_t ch);
// The first index + 128 of ch in table (entries long), else CPAltUnicodeForm(ch).
uint8_t CpLookupW(uint16_t ch, const uint16_t* table, uint32_t entries);
// The ASCII look-alike of ch, '_' when none is known.
uint8_t CPAltUnicodeForm(uint16_t ch);

// Converts the zero-terminated text src of page fromPage into dst in page
// toPage; length is the room of dst in bytes (a UTF-16 destination holds
// length / 2 units).  The terminator is written when it fits; when the length
// runs out first, no terminator is written.  Returns dst.
void* cpcvt(int toPage, void* dst, int fromPage, const void* src, uint32_t length);

// Upper case of one character of a page (UTF-16 units for page 3).
uint16_t cptoupper(int page, uint16_t ch);
// Case-insensitive comparison of two zero-terminated texts of a page: the
// difference of the first upper-cased characters that differ (the terminator
// counting as 0), 0 when equal.  cpstrnicmp looks at most at n characters.
int cpstricmp(int page, const void* a, const void* b);
int cpstrnicmp(int page, const void* a, const void* b, uint32_t n);
