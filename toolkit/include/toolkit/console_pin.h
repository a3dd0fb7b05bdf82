// The console PIN prompt of the signing clients' base classes: "Please Input
// PIN:" on out, one word read from in without echo on a terminal.
#pragma once

#include <cstddef>
#include <cstdio>

namespace keystead::toolkit {

// 0 with the word in pinOut (at most 23 bytes and capacity - 1); 1 for a
// NULL pinOut or in, no room, or a longer word (read to its end); 28 when
// no word comes.
int readPinFromConsole(std::FILE* in, std::FILE* out, char* pinOut, std::size_t capacity);

}  // namespace keystead::toolkit
