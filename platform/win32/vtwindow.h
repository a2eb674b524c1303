// The window class of the main program's main window: the mark by which it
// keeps one instance a machine and by which the tools find it running.
#pragma once

inline constexpr char kVantorelWindowClass[] = "KSVantorel";
