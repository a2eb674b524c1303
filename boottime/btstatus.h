// Words for the codes the console shows: the engine's own codes from the
// error catalogue, and NT statuses, which the engine carries as the status
// plus 10000.
#pragma once

#include <cstdint>
#include <string>

// The text of an NT status; "" for one without a text here.
const char* btNtStatusText(uint32_t status);

// The text of an engine code: the catalogue's, else, for a carried NT status,
// that status's text and its number ("NT status 0xC0000035: ..."); "" when
// there is none.
std::string btCodeText(int code);
