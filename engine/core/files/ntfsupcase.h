// NTFS's built-in upper-case table: the one case mapping of the engine.  NTFS
// names, the name collation of the NTFS model and the case-insensitive
// comparisons of the code-page layer all go through it.
#pragma once

#include <cstdint>

// Table variants.  The format writes variant 1 into $UpCase; the NTFS model
// compares names with variant 2 (the Georgian letters keep their case); the
// check also recognises variant 0, the older table of early NT versions, which
// additionally folds the dotless i, the title-case digraphs and the Greek
// symbol forms.
constexpr int NTFS_UPCASE_NT3 = 0;
constexpr int NTFS_UPCASE_NT4 = 1;
constexpr int NTFS_UPCASE_NT5 = 2;

// The upper-case form of c under the given variant.  Characters the table does
// not cover map to themselves.  A variant other than 0 and 2 behaves as 1.
uint16_t ntfsUpcaseChar(uint16_t c, int variant);
