// WebView2.h includes this Windows SDK header, which mingw-w64 lacks: the event registration
// token that add_*/remove_* pass, a 64-bit value.
#pragma once

typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
