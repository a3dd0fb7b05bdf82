// One hive of the file-backed registry in memory, with its text form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

namespace keystead::platform::registry {

// String data (REG_SZ, REG_EXPAND_SZ) is held as UTF-8 without its
// terminator; REG_MULTI_SZ as its strings joined by NULs, without the final
// terminators; every other type as its bytes.
struct Value {
    std::string name;  // "" is the default value
    DWORD type = 0;
    std::string data;
};

struct Key {
    std::string name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subKeys;

    Key* findSubKey(std::string_view keyName) const;
    Key& subKey(std::string_view keyName);  // finds or creates
    bool removeSubKey(std::string_view keyName);
    Value* findValue(std::string_view valueName);
    void setValue(std::string_view valueName, DWORD type, std::string data);
    bool removeValue(std::string_view valueName);
};

// Names compare without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b);

// The components of a "\"-separated path; empty components are skipped.
std::vector<std::string> splitPath(std::string_view path);

// The key at path below root, or NULL.
Key* findKey(Key& root, const std::vector<std::string>& path);

// The text form of a hive. parse gives nullopt for a text that is not one.
std::string serialize(const Key& root, std::string_view hiveName);
std::optional<Key> parse(std::string_view text);

}  // namespace keystead::platform::registry
