/*
 * Bounds-checks the signed message number before using it as index.
 */
#include "gui/shell/guimsg.h"

const char* guiMsgText(MsgId id) {
  const int32_t n = static_cast<int32_t>(id);
  return n >= 0 && n < GUI_MSG_COUNT ? guiMsgTable[static_cast<size_t>(n)] : "";
}
