// The boot program a volume of ours carries when no system put its own boot
// code there: it says that the disk holds no system, waits for a key and
// hands the start to the BIOS's next boot device.  It runs wherever it is
// placed in a boot sector (it finds its message behind itself), so every
// file system's format puts the same bytes at its own code offset.
//
//   cli; xor ax,ax; mov ss,ax; mov sp,7C00h; sti
//   call $+3; pop si; add si,1Eh     ; si -> message, whatever CS:IP the BIOS chose
//   push cs; pop ds; cld
//   next: lodsb; test al,al; jz done; mov ah,0Eh; mov bx,7; int 10h; jmp next
//   done: xor ax,ax; int 16h; int 19h
//   stop: hlt; jmp stop
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kBootProgram[] = {
    0xFA, 0x31, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,
    0xE8, 0x00, 0x00, 0x5E, 0x83, 0xC6, 0x1E,
    0x0E, 0x1F, 0xFC,
    0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2,
    0x31, 0xC0, 0xCD, 0x16, 0xCD, 0x19,
    0xF4, 0xEB, 0xFD};
inline constexpr char kBootMessage[] =
    "\r\nA kernel file is missing from the disk.\r\nInsert a system diskette and restart\r\nthe system.\r\n";

// Bytes the program and its message (with its terminating zero) take.
inline constexpr size_t kBootProgramBytes = sizeof kBootProgram + sizeof kBootMessage;

// Puts program and message at `at` of a sector buffer; the caller makes sure
// kBootProgramBytes fit before the signature.
constexpr void PutBootProgram(uint8_t* sect, size_t at) {
  for (uint8_t b : kBootProgram) sect[at++] = b;
  for (char c : kBootMessage) sect[at++] = static_cast<uint8_t>(c);
}
