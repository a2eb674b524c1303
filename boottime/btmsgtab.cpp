// The boot-time catalogue: the texts of message ids.  The error texts are the
// engine's (engine/core/msgs).
//
// Message texts are kept here as a sorted list of (id, text).  The dense table
// that the program looks texts up in (strAry) is built from it at compile
// time, and the build stops on a number out of range, out of order or given
// twice.  A number that is not listed has no text (""):
// these lists hold the texts this system shows, in the exact form it shows
// them, and nothing invented for the numbers in between.
#include <array>
#include <cstddef>
#include <cstdint>

#include "boottime/btmsg.h"

namespace {

struct CatalogueEntry {
  uint32_t number;
  const char* text;
};

constexpr CatalogueEntry kMessages[] = {
    // The program: start-up, command line, run and restart.
    {65, "Initializing the command line failed = 0x%0x\n"},
    {66, "Initializing the command line failed, too many args"},
    {68, "Open Keyboard device failed status = 0x%0x\n"},
    {96, "About to execute batchfile %s\n\n"},
    {99, "Error initializing Vantorel, return code=%d\n"},
    {100, "Error %d executing Batch.\n\n"},
    {103, "Error %d reading the batch file.\n\n"},
    {104, "Error %lu in BTTYMAIN."},
    {112, "\nAutovtnt failed the reboot process.  Please reset your computer.\n"},
    {113, "\nBTTYMAIN::Execute: error %lu writing HKLM\\SYSTEM\\DISK\n"},
    {114, "\nVantorel will now reboot your system."},
    {115, "\n\nError %lu."},
    {116, "\n\nRebooting ..."},
    // Operation headers and descriptions, file-system and partition-class names.
    {118, "All operations completed."},
    {119, "Boot manager"},
    {120, "Changing drive letter on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    To:%c"},
    {121, "Changing drive letter references from %c: to %c:"},
    {122, "Converting partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    To type: %s"},
    {123, "Copying partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    To free space on Drive:%i"},
    {124, "Creating partition: %c:%s \n    (%s, %s, %ld.%ld MB) on Drive:%i"},
    {125, "Current operation (%i of %i)"},
    {126, "Deleting partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {127, "Extended"},
    {128, "Extended volume"},
    {129, "Formatting partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    New label and type: %s (%s)"},
    {130, "Free space"},
    {131, "Hiding partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {132, "Logical volume"},
    {133, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Up by: %ld.%ld MB"},
    {134, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Down by: %ld.%ld MB"},
    {135, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Up by: %ld.%ld MB, and resizing to: %ld.%ld MB"},
    {136, "Moving partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    Down by: %ld.%ld MB, and resizing to: %ld.%ld MB"},
    {137, "None"},
    {138, "None"},
    {139, "Not formated"},
    {140, "Primary volume"},
    {141, "Resizing partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) \n    New size: %ld.%ld MB"},
    {142, "Resizing root directory on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {143, "Restesting for bad sectors on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {144, "Setting label on partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i) to %s"},
    {145, "Setting partition active: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {146, "Unhiding partition: %c:%s \n    (%s, %s, %ld.%ld MB on Drive:%i)"},
    {147, "Unknown operation"},
    {148, "Unknown"},
    // ext2 check and resize passes.
    {279, "Checking inodes, blocks, and sizes"},
    {280, "Checking directory structure"},
    {281, "Checking directory connectivity"},
    {282, "Checking reference counts"},
    {283, "Checking group summary information"},
    {284, "Extending the inode table"},
    {285, "Relocating blocks"},
    {286, "Scanning inode table"},
    {287, "Updating inode references"},
    {288, "Moving inode table"},
    // Progress label.
    {292, "Entire Process:"},
    // Questions the engine asks through the bridge.
    {518, "This partition is bootable from Boot Manager.\nIf you hide this partition, you will not be\nable to boot from it. Continue with hide?"},
    {519, "OS/2 and Windows 95/98 do not support multiple visible\nprimary partitions. If you unhide this partition and then\nboot OS/2 or Windows 95/98, data loss can occur.\nContinue with unhide?"},
    {520, "Only OS/2 and Windows NT 3.X will be able to access the partition.\nAre you sure you want to do this?"},
    {521, "Converting to HPFS"},
    {522, "There were no errors reported during the conversion of this partition.\nHowever, there is not enough memory to perform the final Check of the partition."},
    {551, "The partition may not be bootable.\nAre you sure you want to do this?"},
    {552, "Moving past cylinder 1023"},
    {555, "Not Enough Memory"},
    {566, "The partition may not be bootable.\nAre you sure you want to do this?"},
    {567, "Resizing past cylinder 1023"},
    {569, "This is the active partition.\nAfter deletion set another partition active."},
    {574, "Warning"},
    // Boot screen.
    {593, "     Vantorel 4.0 BOOT-TIME App for WinNT \r\n"},
    {594, "Rebooting..."},
    {595, "\r\nVantorel 4.0 BOOT-TIME App for WinNT complete.\r\n\r\n"},
    // Progress texts of the engine and the batch operations.
    {628, "Adjusting Extended Attributes"},
    {629, "Aligning data"},
    {631, "Changing structures"},
    {632, "Checking for bad sectors"},
    {633, "Checking current integrity"},
    {635, "Checking index structure"},
    {636, "Checking for lost clusters"},
    {637, "Checking system file entries"},
    {638, "Checking user file entries"},
    {639, "Clearing truncated partition"},
    {640, "Copying data"},
    {641, "Creating structures"},
    {646, "Moving data"},
    {648, "Changing drive letter"},
    {649, "Converting partition"},
    {650, "Copying partition"},
    {651, "Creating partition"},
    {652, "Deleting partition"},
    {653, "Formatting partition"},
    {654, "Hiding partition"},
    {655, "Setting Label on partition"},
    {657, "Moving partition"},
    {658, "Resizing partition"},
    {659, "Retesting bad sectors"},
    {660, "Setting partition active"},
    {661, "      The operation completed successfully."},
    {662, "Unhiding partition"},
    {664, "Reading data"},
    {665, "Verifying destination"},
    {666, "Writing data"},
    // Error line and key prompt.
    {992, "\n\n  ERROR #%d: %s\n\n"},
    {1094, "Press Any Key to Continue"},
};

template <size_t N>
constexpr bool SortedWithin(const CatalogueEntry (&list)[N], uint32_t last) {
  for (size_t i = 0; i < N; ++i) {
    if (list[i].number == 0 || list[i].number > last) return false;
    if (list[i].text == nullptr || list[i].text[0] == '\0') return false;
    if (i > 0 && list[i].number <= list[i - 1].number) return false;
  }
  return true;
}

static_assert(SortedWithin(kMessages, BT_STR_LAST_ID), "message ids: 1..1242, ascending, once each");

constexpr std::array<const char*, BT_STR_COUNT> BuildStrAry() {
  std::array<const char*, BT_STR_COUNT> a{};
  for (auto& t : a) t = "";
  for (const CatalogueEntry& e : kMessages) a[e.number] = e.text;
  return a;
}

}  // namespace

constexpr std::array<const char*, BT_STR_COUNT> strAry = BuildStrAry();
