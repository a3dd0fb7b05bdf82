// Classes that the platform itself serves, as the system's own in-process
// servers are on the original platform (the XML DOM's DOMDocument):
// CoGetClassObject finds them before it looks in the registry.
#pragma once

#include "platform/com.h"

namespace keystead::com {

// The class object of a built-in class, for riid; CLASS_E_CLASSNOTAVAILABLE
// when clsid is no built-in class.
using BuiltinClassObject = HRESULT (*)(REFIID riid, void** object);

// Called from a static initialiser of the facility that serves the class.
void registerBuiltinClass(REFCLSID clsid, BuiltinClassObject classObject);
HRESULT getBuiltinClassObject(REFCLSID clsid, REFIID riid, void** object);

}  // namespace keystead::com
