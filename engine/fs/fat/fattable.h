// FAT table access: the whole file allocation table held in memory by
// FAT_VARS (declared in fatgeom.h, table methods in fattable.cpp), and the
// reading and writing of the FAT copies through a logical-volume handle.
//
// In memory every entry is 32 bits, indexed by cluster number: 0 free, 1
// reserved for the moment (FAT_VARS::ReserveClusts; in memory only: it is
// written to disk as free), 2 .. clustCount + 1 the next cluster,
// 0xFFFFFFF7 bad, 0xFFFFFFF8 and above end of chain.  FAT12 and FAT16 markers
// are widened with ones; FAT32 entries keep their low 28 bits (markers
// widened) and the top 4 bits live in highNibbles so that writing restores
// them.  On FAT32 entries 0 and 1 (not clusters) are held and written exactly
// as read.
//
// Chains come from the disk and are not trusted: follow them with
// FAT_VARS::WalkChain / ChainLength / LastClustOfChain, which end a cycle (at
// its first repeated cluster), a link outside the clusters or into a free,
// reserved or bad entry with 2002.
#pragma once

#include <cstdint>

#include "engine/fs/fat/fatgeom.h"

// Reads FAT copy activeFat (sectsPerFat sectors at reservedSects + activeFat x
// sectsPerFat) into buf, which holds bytesPerSect x sectsPerFat bytes.  The
// read's status; 102 when the handle's sector size is not the geometry's.
int FatReadFat(uint32_t handle, const FAT_VARS* vars, void* buf);

// Mounting's second step: allocates the image, reads the active copy and
// builds the table (SetFat with clustCount + 2 entries).  0, 3, or FatReadFat's
// status (no table then).
int FatLoadFat(uint32_t handle, FAT_VARS* vars);

// The FAT copies are written, and compared by the check, in pieces of at most
// this many bytes: whole sectors, at least one.
constexpr uint32_t FAT_PIECE_BYTES = 64 * 1024;
uint32_t FatPieceSects(const FAT_VARS* vars);

// Builds the on-disk image (FAT_VARS::GetFatPiece, a piece at a time) and
// writes it to every FAT copy in turn; the status of the first failing write (the copies before it are
// written), 3 without memory, 4 when no table is loaded, 102 when the handle's
// sector size is not the geometry's.  On FAT32 the FSInfo sectors (when
// present) then get the new free count (FatWriteFsInfo), so that the summary
// never contradicts the FAT.
int FatWriteFat(uint32_t handle, const FAT_VARS* vars);

// Writes only the first sector of each FAT copy (entries 0 and 1 live there),
// the first copy last when `firstLast`, else first.  For a change of those
// entries alone, ordered so that a cut leaves the first copy telling.
int FatWriteFatHeads(uint32_t handle, const FAT_VARS* vars, bool firstLast);

// Entry 1 while a cluster-size or size change moves data under the old
// geometry, or (restructuring) rewrites the structures for the new one (the
// partition is typed 0x3C then): the partition's own type behind a tag of
// the phase.  Its reader gives type and phase back.
uint32_t FatChangeMark(uint8_t fatType, uint8_t partType, bool restructuring);
bool FatIsChangeMark(uint8_t fatType, uint32_t entry1, uint8_t* partType, bool* restructuring);
// Entries 0 and 1 as a volume has them at rest (media byte from the boot
// sector).
uint32_t FatEntry0(uint8_t fatType, uint8_t media);
uint32_t FatEntry1(uint8_t fatType);

// The used sectors a look at a volume's FAT found, kept for the next
// question about them (fatvol.cpp); every FAT write forgets them.
void FatNoteFigures(const partition_info_tag* pi, const FAT_VARS* vars);
void FatForgetFigures();
