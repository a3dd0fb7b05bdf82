// A library with the toolkit compiled in, as in a control, so that the test
// of FullPath sees the directory of the library that holds the code.
#include "toolkit/control_members.h"

extern "C" __attribute__((visibility("default"))) HRESULT probeFullPath(BSTR* pVal) {
    return FullPath(pVal);
}
