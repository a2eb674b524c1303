// The planning model for code that also includes Qt: Qt's keyword macro
// "slots" would swallow the model's member of that name.
#pragma once

#pragma push_macro("slots")
#undef slots
#include "winlayer/model/vmodel.h"
#pragma pop_macro("slots")
