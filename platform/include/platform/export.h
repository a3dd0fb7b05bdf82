// The one export macro of libkeystead-platform.so. The library is built with
// hidden visibility: what the components and tests call is marked with
// KEYSTEAD_PLATFORM_API (a function, or a class whose vtable, typeinfo and
// out-of-line members other libraries need), and platform/exports.txt lists
// the result.
#pragma once

#define KEYSTEAD_PLATFORM_API __attribute__((visibility("default")))
