// The machine's NTFS drive letters through the engine's own NTFS code.
#pragma once

// Installs the view maker of NTFS partitions into the machine (done when the
// disk library opens; more calls change nothing).
void w32InstallNtfsViews();
