// A second, small component module built only for the tests: one class whose objects answer IUnknown, behind
// the four class-object exports over a factory table of its own. Loaded beside the real module, it shows
// that each module's exports act on their own classes and counts.
#pragma once

#include "com/Com.h"

inline constexpr CLSID CLSID_LXSecondComponent = {
    0x5E2C6B1A, 0x7D43, 0x4F0E, {0x9A, 0x61, 0x2B, 0x8C, 0x4D, 0x13, 0x77, 0xE5}};
inline constexpr const char* kSecondComponentProgId = "LXTest.SecondComponent";
