// Wardlight: the token presence and captcha dialogs. Five functions with
// C++ names; each runs its dialogs modally on the calling thread and returns
// when they end. Buffers belong to the caller.
#pragma once

#define WARDLIGHT_API __attribute__((visibility("default")))

// One of the two captcha-and-PIN dialogs, chosen at random. pinOut must hold
// 32 bytes. 0 with the PIN (NUL-terminated UTF-8) in pinOut; 99 cancelled;
// 17 four wrong captchas; 18 four wrong keys; 70 the PIN does not fit 23
// bytes (pinOut untouched); -1 the dialog could not be shown.
WARDLIGHT_API int ShowWardlight(char* pinOut);

// The captcha-only dialog: 0, 99, 17, 18 or -1 as above.
WARDLIGHT_API int ShowZERNGR();

// The user pulls the token out and puts it back within one 90-second
// countdown: 0 done; 1 the countdown not completed; 14 no matching token;
// 24 the module cannot be loaded (or its name is too long); 999 no name.
WARDLIGHT_API int P11TokenInOut(char* libName);

// Counts the matching tokens into *tokenCount; with none, asks for one
// within 90 seconds and sets flag to false once it arrives. 0 done; 14 no
// token; 24 the module cannot be loaded; 999 no name, or an exception while
// the token was examined (count 0).
WARDLIGHT_API int DetectP11Token(char* libName, int* tokenCount, bool& flag);

// The pull-out-and-in countdown in the second design: 0; 14; 24; 999; or the
// dialog's own end code (62 when the time ran out).
WARDLIGHT_API int P11TokenInOut_ZERN(char* libName);
